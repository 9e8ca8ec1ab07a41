// The road to the main thread, with a plain GLib loop (no display needed).
#include "main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using shell::gtk::call;

struct LoopFixture : ::testing::Test {
  GMainLoop* loop = nullptr;
  void SetUp() override {
    shell::gtk::mark_main_thread();
    shell::gtk::open_dispatch();
    loop = g_main_loop_new(nullptr, false);
  }
  void TearDown() override {
    shell::gtk::close_dispatch();
    g_main_loop_unref(loop);
  }
  // Runs the loop until `done` quits it; a bound keeps a broken test from hanging.
  void run_loop() {
    guint guard = g_timeout_add(10'000, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    g_main_loop_run(loop);
    g_source_remove(guard);
  }
};

TEST_F(LoopFixture, AQueryOnTheMainThreadRunsInlineWithoutTheLoop) {
  auto r = call<int>([] { return base::Result<int>(7); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST_F(LoopFixture, AQueryFromAnotherThreadRunsOnTheMainThreadAndWaits) {
  auto main_id = std::this_thread::get_id();
  base::Result<bool> got = std::unexpected(std::string("not run"));
  std::thread worker([&] {
    got = call<bool>([&] { return base::Result<bool>(std::this_thread::get_id() == main_id); });
    shell::gtk::dispatch([this](shell::gtk::Run) { g_main_loop_quit(loop); });
  });
  run_loop();
  worker.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got);
}

TEST_F(LoopFixture, QueuedWorkIsAnsweredWhenTheLoopEndsWithoutRunningIt) {
  base::Result<int> got = 0;
  std::thread worker([&] { got = call<int>([] { return base::Result<int>(1); }); });
  // Whether the worker's task is already queued or not, closing must release the waiting thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shell::gtk::close_dispatch();
  worker.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "event loop is gone");
  EXPECT_FALSE(shell::gtk::dispatch([](shell::gtk::Run) {})) << "a closed queue refuses work";
}

}  // namespace
