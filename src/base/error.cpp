/*
 * Stores each error as a node that is not changed once built, linked to its cause, so wrapping
 * adds a node in front and leaves the wrapped error as it was. Lookups for a code, a path or an
 * identity walk this chain from the outermost error inwards and stop at the first match.
 */
#include "base/error.h"

namespace vw {

struct Error::Node {
  std::string message;
  int code = 0;
  std::shared_ptr<const Error> cause;
  bool isPath = false;
  std::string op;
  std::string path;
};

Error::Error() : node_(std::make_shared<Node>()) {}

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Fixed(std::string message) { return New(std::move(message)); }

Error Error::System(int code, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->code = code;
  return Error(std::move(n));
}

Error Error::Path(std::string op, std::string path, Error inner) {
  auto n = std::make_shared<Node>();
  // Must come before the moves below, which take the contents of op, path and inner.
  n->message = op + " " + path + ": " + inner.message();
  n->isPath = true;
  n->op = std::move(op);
  n->path = std::move(path);
  n->cause = std::make_shared<const Error>(std::move(inner));
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return WrapText(std::string(prefix) + ": " + cause.message(), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(text);
  n->cause = std::make_shared<const Error>(cause);
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_->message; }

int Error::code() const {
  for (const Error* e = this; e; e = e->node_->cause.get()) {
    // 0 means no number here, so a wrapper without one reports its cause's.
    if (e->node_->code != 0) return e->node_->code;
  }
  return 0;
}

std::optional<Error> Error::cause() const {
  if (node_->cause) return *node_->cause;
  return std::nullopt;
}

std::optional<Error::PathInfo> Error::AsPath() const {
  for (const Error* e = this; e; e = e->node_->cause.get()) {
    if (e->node_->isPath) return PathInfo{e->node_->op, e->node_->path, e->node_->cause};
  }
  return std::nullopt;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e; e = e->node_->cause.get()) {
    // Compares node addresses: copies of a fixed error match, while two errors made separately
    // from the same text do not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace vw
