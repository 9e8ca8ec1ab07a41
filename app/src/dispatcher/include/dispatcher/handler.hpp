#pragma once
// How a catalogue entry turns a call into a reply: `run(call, body, params...)` decodes the
// parameters in the order given, answers the first decoding failure without running the body, and
// otherwise calls `body` with the decoded values.
//
// Parameters: `app` (the app handle; fails once the app has ended), `window` (the calling window's
// label), `text`/`flag`/`window_id` (required arguments), `maybe_text`/`maybe_json` (optional ones)
// and `managed<T>` (a state registered with the shell).

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dispatcher/args.hpp"
#include "dispatcher/catalogue.hpp"

namespace dispatcher {

struct AppParam {};
inline constexpr AppParam app{};
struct WindowParam {};
inline constexpr WindowParam window{};

template <class T>
struct RequiredParam {
  std::string_view key;
};
template <class T>
struct OptionalParam {
  std::string_view key;
};
template <class T>
struct ManagedParam {
  std::string_view type;
};

constexpr RequiredParam<std::string> text(std::string_view key) { return {key}; }
constexpr RequiredParam<bool> flag(std::string_view key) { return {key}; }
constexpr RequiredParam<std::uint32_t> window_id(std::string_view key) { return {key}; }
constexpr OptionalParam<std::string> maybe_text(std::string_view key) { return {key}; }
constexpr OptionalParam<Json> maybe_json(std::string_view key) { return {key}; }
template <class T>
constexpr ManagedParam<T> managed(std::string_view type) {
  return {type};
}

// A decoded managed state: passes as `T&` to a body that takes the state itself.
template <class T>
struct Held {
  std::shared_ptr<T> state;
  operator T&() const { return *state; }
  T& operator*() const { return *state; }
  T* operator->() const { return state.get(); }
};

inline Result<shell::AppHandlePtr> decode(const Call& call, AppParam) {
  if (auto strong = call.app.lock()) return strong;
  return std::unexpected(std::string(call.name) + ": the app has ended");
}
inline Result<std::string> decode(const Call& call, WindowParam) { return call.window_label; }
template <class T>
Result<T> decode(const Call& call, RequiredParam<T> p) {
  return required_arg<T>(call.args, p.key, call.name);
}
template <class T>
Result<std::optional<T>> decode(const Call& call, OptionalParam<T> p) {
  return optional_arg<T>(call.args, p.key, call.name);
}
// A managed state registered with the shell at start-up; a call that races setup finds none.
template <class T>
Result<Held<T>> decode(const Call& call, ManagedParam<T> p) {
  auto strong = call.app.lock();
  if (auto state = strong ? strong->try_state<T>() : nullptr) return Held<T>{std::move(state)};
  return std::unexpected("state not managed: " + std::string(p.type) + " (command " + std::string(call.name) + ")");
}

namespace detail {

inline Reply to_reply(Reply reply) { return reply; }
inline Reply to_reply(const Result<void>& done) {
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}
inline Reply to_reply(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
inline Reply to_reply(std::string text) { return Json(std::move(text)); }

template <class Body, class... Values>
Reply call_body(Body& body, Values&&... values) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, Values...>>) {
    body(std::forward<Values>(values)...);
    return Json(nullptr);
  } else {
    return to_reply(body(std::forward<Values>(values)...));
  }
}

}  // namespace detail

template <class Body, class... Params>
Reply run(const Call& call, Body&& body, const Params&... params) {
  // Braced initialisation decodes left to right, in the order the entry declares its parameters.
  std::tuple<decltype(decode(call, params))...> decoded{decode(call, params)...};
  std::optional<std::string> failure;
  std::apply([&](const auto&... d) { ((failure || d ? void() : void(failure = d.error())), ...); }, decoded);
  if (failure) return std::unexpected(std::move(*failure));
  return std::apply([&](auto&... d) { return detail::call_body(body, std::move(*d)...); }, decoded);
}

}  // namespace dispatcher
