#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tb {

// An error value: a message text, an optional wrapped cause and an optional
// typed payload. Errors are immutable and cheap to copy; copies share one
// identity, so a fixed error value (a sentinel) can be recognised anywhere in
// a chain of wrapped errors with Is().
class Error {
 public:
  // A plain error with its own identity.
  explicit Error(std::string message);

  // An error that carries a payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    auto node = std::make_shared<Node>();
    node->text = std::move(message);
    node->payload = std::move(payload);
    return Error(std::move(node));
  }

  // "context: cause". The cause stays reachable through Is() and As().
  static Error Wrap(std::string_view context, const Error& cause);

  // An error with a text of its own that still wraps cause, for messages in
  // which the cause's text is not at the end ("niet compatibel: <reason>").
  static Error WithCause(std::string message, const Error& cause);

  // The whole text, causes included.
  const std::string& Message() const { return node_->text; }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  // Whether this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that prevented it. It is std::expected with one
// addition: a Result that is dropped does not compile (with warnings as
// errors), since this standard library does not mark std::expected so.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // A plain std::expected converts too (the base's own copy and move
  // constructors are not inherited).
  Result(Base b) : Base(std::move(b)) {}
};

// Shorthands for returning a failure.
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

// Payload of errors that come from a failed system call.
struct SysErrno {
  int code = 0;
};

// "op path: <system text>" with the errno kept as payload.
Error SysError(std::string_view op, std::string_view path, int errnum);
// The errno of a failed system call in the chain, or 0.
int ErrnoOf(const Error& e);
// Whether the error says that something does not exist (ENOENT, ENOTDIR).
bool IsNotExist(const Error& e);

}  // namespace tb

// Returns the error of a Result-producing expression from the enclosing
// function, which must itself return a Result.
#define TB_TRY(expr)                                                                \
  do {                                                                              \
    auto tb_try_result_ = (expr);                                                   \
    if (!tb_try_result_) return std::unexpected(std::move(tb_try_result_).error()); \
  } while (0)
