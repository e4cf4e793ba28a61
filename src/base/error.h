// Error values: a message, an optional cause and an identity, so callers can
// ask "is this, or does it wrap, that sentinel" without comparing strings.
// Errors are cheap to copy (one shared pointer) and immutable once made.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace postern::base {

class Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string message);

  // "prefix" + cause's text, with the cause attached: "read config: "
  // wrapping a file error reads "read config: open /x: ...". Comments
  // elsewhere write such a text as "read config: <cause>".
  static Error Wrap(std::string prefix, const Error& cause);
  // Cause's text + ": " + detail, with the cause attached: a sentinel with
  // the value it is about ("duplicate domain: example.org").
  static Error WithDetail(const Error& cause, std::string_view detail);

  // An operating-system failure, worded like "open /x: no such file or
  // directory"; the errno stays attached so callers can test for it.
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  static Error FromCode(std::string_view op, std::string_view path, std::error_code code);
  // Just the system's text for code, lower-cased like the rest of our errors.
  static Error FromCode(std::error_code code);

  const std::string& Message() const { return node_->message; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }
  // The first system error code in the chain (empty when there is none).
  std::error_code Code() const;

  // True when this error or any error it wraps is target (identity, not text).
  bool Is(const Error& target) const;
  // True when the chain carries a system error equal to code.
  bool Is(std::errc code) const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Free-function form of Error::Is, mirroring how callers read it.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// True when the error says a file or directory does not exist.
bool IsNotExist(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected<Error>(err); }
inline std::unexpected<Error> FailWrap(std::string prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(prefix), cause));
}

}  // namespace postern::base
