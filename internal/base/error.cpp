/*
 * Builds errors as shared constant nodes, each with a text and a list of causes, and matches them
 * by walking those causes. An Error without a node stands for no error and its text is empty.
 * Matching goes by node, so the text plays no part in it.
 */
#include "internal/base/error.h"

namespace kestry::base {

namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

// Two calls with the same text give errors that do not match under Is.
Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), {}});
  return e;
}

const std::string& Error::text() const { return node_ ? node_->text : EmptyText(); }

bool Is(const Error& err, const Error& target) {
  if (!err.node_ || !target.node_) return !err.node_ && !target.node_;
  if (err.node_ == target.node_) return true;
  for (const Error& cause : err.node_->causes) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error WrapText(std::string text, std::vector<Error> causes) {
  Error e;
  e.node_ = std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(causes)});
  return e;
}

// When both are set, both become causes, so Is finds either in the result.
Error Wrap(const Error& outer, const Error& cause) {
  if (!cause) return outer;
  if (!outer) return cause;
  return WrapText(outer.text() + ": " + cause.text(), {outer, cause});
}

Error WithDetail(const Error& outer, std::string_view detail) {
  std::string text = outer.text();
  text += ": ";
  text += detail;
  return WrapText(std::move(text), {outer});
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> parts;
  for (const Error& e : errs) {
    if (e) parts.push_back(e);
  }
  if (parts.empty()) return Error();
  if (parts.size() == 1) return parts[0];
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += '\n';
    text += parts[i].text();
  }
  return WrapText(std::move(text), std::move(parts));
}

}  // namespace kestry::base
