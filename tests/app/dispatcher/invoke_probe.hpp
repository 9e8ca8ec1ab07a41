#pragma once
// Drives one call through an InvokeHandler and collects its replies.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/invoke.hpp"

namespace dispatcher_testing {

class InvokeProbe {
 public:
  // Sends `command` with `args`; keeps the resolver, as the shell does, so an unrecognised call
  // can still be answered by the shell.
  InvokeProbe(const shell::InvokeHandler& handler, const shell::AppHandlePtr& app, std::string command,
              shell::Json args = shell::Json::object(), std::string window = "hud") {
    m_resolver = std::make_shared<shell::Resolver>([this](shell::Result<shell::Json> result) {
      std::lock_guard lock(m_mutex);
      ++m_replies;
      m_result = std::move(result);
      m_answered_on = std::this_thread::get_id();
      m_cv.notify_all();
    });
    handled = handler(app, shell::Invoke{std::move(command), std::move(args), std::move(window), m_resolver});
  }
  ~InvokeProbe() { m_resolver->resolve(nullptr); }  // quiet the drop guard; never counted by a test

  // The reply, waiting at most `limit` for an async command.
  std::optional<shell::Result<shell::Json>> reply(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, limit, [this] { return m_replies > 0; });
    return m_result;
  }
  int replies() {
    std::lock_guard lock(m_mutex);
    return m_replies;
  }
  bool answered() const { return m_resolver->answered(); }
  std::thread::id answered_on() {
    std::lock_guard lock(m_mutex);
    return m_answered_on;
  }

  bool handled = false;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_replies = 0;
  std::optional<shell::Result<shell::Json>> m_result;
  std::thread::id m_answered_on;
  shell::ResolverPtr m_resolver;
};

}  // namespace dispatcher_testing
