/*
 * Runs a function on a new pthread with a chosen stack size and blocks until it ends. The job sits
 * on the caller's stack, carrying the function in and the text of an escaped exception out; the
 * join keeps it alive long enough and makes the result visible without a lock.
 */
#include "sonavox_lib/stack_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace sonavox_lib::detail {
namespace {

struct Job {
  std::function<void()> body;
  std::optional<std::string> panic;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // An exception leaving a thread's start function would terminate the process, so it is kept as
  // text.
  try {
    job->body();
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  return nullptr;
}

}  // namespace

std::expected<void, ThreadFailure> run_on_stack_thread(std::function<void()> body, std::size_t stack_bytes,
                                                       const char* name) {
  Job job{std::move(body), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A size the system refuses, such as one below its minimum, skips the creation and is reported
  // as not_created.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ThreadFailure{ThreadFailure::Kind::not_created, std::strerror(rc)});
  if (name) pthread_setname_np(thread, name);
  pthread_join(thread, nullptr);
  if (job.panic) return std::unexpected(ThreadFailure{ThreadFailure::Kind::panicked, *job.panic});
  return {};
}

}  // namespace sonavox_lib::detail
