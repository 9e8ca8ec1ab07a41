#pragma once
// One front-end call into native code: a command name, JSON arguments (camelCase keys), the label of
// the calling window as the native side knows it (never a label the page supplies), and a resolver
// that carries exactly one reply back.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace shell {

class Resolver {
 public:
  using Reply = std::function<void(Result<Json>)>;
  explicit Resolver(Reply reply) : m_reply(std::move(reply)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  // A call dropped without an answer still gets one, so the page's promise never hangs.
  ~Resolver() {
    if (!m_done.exchange(true)) m_reply(std::unexpected(std::string("command dropped without a reply")));
  }

  // The first answer wins; later ones are ignored.
  void resolve(Json value) {
    if (!m_done.exchange(true)) m_reply(std::move(value));
  }
  void reject(std::string error) {
    if (!m_done.exchange(true)) m_reply(std::unexpected(std::move(error)));
  }
  void answer(Result<Json> result) {
    if (!m_done.exchange(true)) m_reply(std::move(result));
  }
  bool answered() const { return m_done.load(); }

 private:
  std::atomic<bool> m_done{false};
  Reply m_reply;
};

using ResolverPtr = std::shared_ptr<Resolver>;

struct Invoke {
  std::string command;
  Json args;
  std::string window_label;
  ResolverPtr resolver;
};

// Returns whether the command name was recognised; an unrecognised call must still be answered.
using InvokeHandler = std::function<bool(const AppHandlePtr& app, Invoke call)>;

}  // namespace shell
