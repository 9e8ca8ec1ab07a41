#include "app_runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_runtime/thread.hpp"

namespace app_runtime {
namespace {

// Leaked on purpose: tasks may still run while the process exits, and destroying the pools from a
// static destructor would join threads that wait on objects already gone.
boost::asio::thread_pool& workers() {
  static auto* pool = new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::thread_pool& blocking() {
  static auto* pool = new boost::asio::thread_pool(16);
  return *pool;
}

// The task with what escapes it logged under its name.
std::function<void()> guarded(std::string name, std::function<void()> task) {
  return [name = std::move(name), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task %s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task %s failed\n", name.c_str());
    }
  };
}

}  // namespace

void spawn(std::string name, std::function<void()> task) {
  boost::asio::post(workers(), guarded(std::move(name), std::move(task)));
}

void spawn_long(std::string name, std::function<void()> task) {
  auto body = guarded(name, std::move(task));
  if (auto started = spawn_thread([body] { body(); }); !started) {
    std::fprintf(stderr, "[runtime] task %s runs on the shared workers: %s\n", name.c_str(), started.error().c_str());
    boost::asio::post(workers(), std::move(body));
  }
}

void post_blocking(std::function<void()> work) { boost::asio::post(blocking(), std::move(work)); }

}  // namespace app_runtime
