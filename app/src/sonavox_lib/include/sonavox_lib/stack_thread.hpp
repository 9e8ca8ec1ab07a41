#pragma once
// Work on a dedicated thread with a stack of a given size, waited for: how the application
// context is built (8 MiB).

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace sonavox_lib {

struct ThreadFailure {
  enum class Kind { not_created, panicked };
  Kind kind;
  std::string message;
};

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. An exception escaping
// `body` comes back as `panicked`; a thread that cannot be created as `not_created`.
template <class T>
std::expected<T, ThreadFailure> run_on_stack_thread(std::function<T()> body, std::size_t stack_bytes,
                                                    const char* name);

namespace detail {
std::expected<void, ThreadFailure> run_on_stack_thread(std::function<void()> body, std::size_t stack_bytes,
                                                       const char* name);
}

template <class T>
std::expected<T, ThreadFailure> run_on_stack_thread(std::function<T()> body, std::size_t stack_bytes,
                                                    const char* name) {
  std::optional<T> value;
  auto ran = detail::run_on_stack_thread([&] { value.emplace(body()); }, stack_bytes, name);
  if (!ran) return std::unexpected(ran.error());
  return std::move(*value);
}

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace sonavox_lib
