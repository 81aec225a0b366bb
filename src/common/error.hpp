// error.hpp
//
// The error value of the operational paths (start-up, service commands,
// executors, the menu): a message plus a chain of causes, outermost first.
// A lower layer reports what failed; each layer above may wrap it with a
// message saying what it was doing. The main routine prints `report()`.
//
// Example:
//   Result<std::string> read_settings(const std::filesystem::path& p) {
//     std::string text = MORLITH_TRY(read_file(p), "failed to read settings");
//     ...
//   }
//   // report(): "Error: failed to read settings\n\nCaused by:\n    No such file ..."
//
// Errors that travel to HTTP clients are typed values of their own modules,
// not this one.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace morlith {

class Error {
 public:
  // Error()
  //
  // An error with one message and no causes.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // from_errno()
  //
  // An error whose message is the system's text for `errnum` followed by
  // " (os error N)", e.g. "No such file or directory (os error 2)".
  [[nodiscard]] static Error from_errno(int errnum);

  // context()
  //
  // Wraps the error: `outer` becomes the message and the previous message
  // becomes the first cause. Chain it on a temporary:
  //   return std::unexpected(std::move(err).context("while saving"));
  [[nodiscard]] Error&& context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // message()
  //
  // The outermost message.
  [[nodiscard]] const std::string& message() const { return message_; }

  // causes()
  //
  // The wrapped messages, from the one just below `message()` down to the
  // original failure. Empty for an error that was never wrapped.
  [[nodiscard]] const std::vector<std::string>& causes() const { return causes_; }

  // report()
  //
  // The text the main routine writes to standard error (no final line end):
  //   "Error: <message>" and, when there are causes, an empty line,
  //   "Caused by:" and one line per cause, indented by four spaces; with two
  //   or more causes each is numbered from 0 ("    0: first", "    1: next").
  // A line break inside a cause continues at the cause's indentation.
  [[nodiscard]] std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The result of an operation that can fail with an `Error`.
template <class T>
using Result = std::expected<T, Error>;

// fail()
//
// Shorthand for `std::unexpected(Error(message))`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// os_error_text()
//
// The system's text for `errnum` followed by " (os error N)". Thread-safe.
[[nodiscard]] std::string os_error_text(int errnum);

namespace detail {

inline Error&& add_context(Error&& e) { return std::move(e); }
inline Error&& add_context(Error&& e, std::string outer) {
  return std::move(e).context(std::move(outer));
}

template <class T>
decltype(auto) take_value(std::expected<T, Error>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T(std::move(*r));
  }
}

}  // namespace detail

}  // namespace morlith

// MORLITH_TRY(expr [, context])
//
// Evaluates `expr`, a `Result<T>`. On success the macro's value is the T (a
// void expression for Result<void>); on failure the enclosing function
// returns the error, wrapped with `context` when one is given. The enclosing
// function must return some `Result<U>`. Not for coroutines.
#define MORLITH_TRY(expr, ...)                                                      \
  ({                                                                                \
    auto morlith_try_result_ = (expr);                                              \
    if (!morlith_try_result_.has_value())                                           \
      return std::unexpected(::morlith::detail::add_context(                        \
          std::move(morlith_try_result_).error() __VA_OPT__(, ) __VA_ARGS__));      \
    ::morlith::detail::take_value(std::move(morlith_try_result_));                  \
  })
