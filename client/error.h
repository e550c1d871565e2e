// Error, the one value every failure of the client travels in, and Result<T>, a value or an
// Error. The text is what the user reads; layers below decide it, layers above pass it on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mqtt {

// A failure, carried as the text the user will read. Small, copyable, compared by text.
// Thread rule: a value type; share copies, not references.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// Either a T or an Error. Thread rule: a value type.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires: ok().
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }

  // Requires: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace mqtt
