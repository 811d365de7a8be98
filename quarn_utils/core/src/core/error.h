#pragma once

// Errors and results shared by every module.
//
// An `Error` is a message with an optional cause; `display()` chains the causes as
// "outer: inner: innermost", `message()` is the outermost text alone (what log lines show).
// `Result<T, E>` carries either a value or an error; E defaults to `Error`, and modules with
// typed failures (a kind enum callers switch on) use their own error type there.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message only.
  const std::string& message() const { return message_; }
  // The message followed by every cause, joined with ": ".
  std::string display() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
      if (c->message_.empty()) continue;
      if (!out.empty()) out += ": ";
      out += c->message_;
    }
    return out;
  }
  const Error* cause() const { return cause_.get(); }

  // Wraps this error as the cause of a new one.
  Error context(std::string message) const& { return Error(std::move(message), *this); }

  friend bool operator==(const Error& a, const Error& b) { return a.display() == b.display(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Marks an error value for the constructor of Result.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Unexpected<Error> fail(std::string message) { return {Error(std::move(message))}; }
inline Unexpected<Error> fail(const char* message) { return {Error(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Unexpected<E>>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G> e) : e_(std::move(e.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

using Status = Result<void, Error>;

}  // namespace quarn::core
