/*
 * Checks that run_on_stack_thread runs a body on a separate thread with the requested stack and
 * hands back its value, and that an exception or a failed thread creation comes back as an error
 * of its own kind.
 */
#include "sonavox_lib/stack_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

namespace {

// Asks the running thread for its actual attributes, so it must be called inside the body under
// test.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ContextThread, RunsOnItsOwnEightMiBStack) {
  auto main_thread = pthread_self();
  auto got = sonavox_lib::run_on_stack_thread<std::pair<std::size_t, bool>>(
      [&] { return std::pair{current_stack_size(), pthread_equal(pthread_self(), main_thread) != 0}; },
      sonavox_lib::kContextStackBytes, "app-context");
  ASSERT_TRUE(got);
  EXPECT_EQ(sonavox_lib::kContextStackBytes, 8u * 1024 * 1024);
  // The system may grant more than was asked for, so the size is a lower bound.
  EXPECT_GE(got->first, sonavox_lib::kContextStackBytes);
  EXPECT_FALSE(got->second);
}

TEST(ContextThread, ExceptionComesBackAsPanic) {
  // An exception that left the thread's function would end the whole process, so it has to come
  // back as a value carrying its text.
  auto got = sonavox_lib::run_on_stack_thread<int>([]() -> int { throw std::runtime_error("bad asset table"); },
                                             sonavox_lib::kContextStackBytes, "app-context");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, sonavox_lib::ThreadFailure::Kind::panicked);
  EXPECT_EQ(got.error().message, "bad asset table");
}

TEST(ContextThread, ThreadThatCannotBeCreated) {
  // No machine maps a 64 TiB stack: creation fails and the body never runs.
  bool ran = false;
  auto got = sonavox_lib::run_on_stack_thread<int>([&] { ran = true; return 1; }, std::size_t{1} << 46, "app-context");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, sonavox_lib::ThreadFailure::Kind::not_created);
  // The wording comes from the system, so the test asks just for some text.
  EXPECT_FALSE(got.error().message.empty());
  EXPECT_FALSE(ran);
}

}  // namespace
