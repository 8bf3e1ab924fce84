/*
 * Builds errors as chains of shared, immutable nodes, where a node's address is its identity.
 * Wrapping makes a new node that points at the cause's node, so searches by identity or payload
 * reach down the whole chain. Failed system calls keep their errno as payload, which ErrnoOf and
 * IsNotExist read back through any wrapping.
 */
#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace tb {

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->text = std::move(message);
  node_ = std::move(node);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text.reserve(context.size() + 2 + cause.Message().size());
  node->text.append(context).append(": ").append(cause.Message());
  node->cause = cause.node_;
  return Error(std::move(node));
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(message);
  node->cause = cause.node_;
  return Error(std::move(node));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares addresses, not text: two errors built separately from the same message do not
    // match, while copies of one do.
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(std::error_code(errnum, std::generic_category()).message());
  return Error::WithPayload(std::move(text), SysErrno{errnum});
}

int ErrnoOf(const Error& e) {
  const SysErrno* s = e.As<SysErrno>();
  return s == nullptr ? 0 : s->code;
}

bool IsNotExist(const Error& e) {
  int code = ErrnoOf(e);
  return code == ENOENT || code == ENOTDIR;
}

}  // namespace tb
