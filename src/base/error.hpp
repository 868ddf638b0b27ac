// Errors as values.
//
// An `Error` is either "no error" or a text, held behind a shared pointer so
// that copies are cheap and keep the identity of the error they copy: two
// errors are the same error (`Is`) only when one was copied from the other.
// That is how callers recognise the one cancellation error without comparing
// texts. `Result<T>` holds a value or an error. Wrapping (`Wrap`) adds a fixed
// lower-case prefix and keeps the cause's text: "failed to read config file:
// open /x: no such file or directory".
//
// Thread safety: immutable after construction; copies may be used from any
// thread.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane::base {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::string text) : rep_(std::make_shared<const std::string>(std::move(text))) {}

  // An error whose text is "<prefix>: <cause's text>". A new identity.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    text += ": ";
    text += cause.text();
    return Error(std::move(text));
  }

  // An error from errno: "<what>: <strerror(errnum)>" in lower case as the C
  // library spells it (e.g. "write: broken pipe").
  static Error FromErrno(std::string_view what, int errnum);
  // The same for a step on a file: "<op> <path>: <strerror(errnum)>"
  // (e.g. "open /etc/x: no such file or directory").
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  bool ok() const { return rep_ == nullptr; }
  // The error's text; empty for no error.
  const std::string& text() const {
    static const std::string kEmpty;
    return rep_ ? *rep_ : kEmpty;
  }
  // True when both are the very same error (copies of one another), or both
  // are no error. Texts are not compared.
  bool Is(const Error& other) const { return rep_ == other.rep_; }

  // A deliberate drop of an error, visible at the call site.
  void IgnoreError() const {}

 private:
  std::shared_ptr<const std::string> rep_;
};

// The system's description of errnum in lower case, e.g. "no such file or
// directory" for ENOENT.
std::string ErrnoText(int errnum);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(!std::get<Error>(v_).ok());
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  // The error; no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace corvane::base
