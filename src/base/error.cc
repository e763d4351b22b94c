/*
 * Builds errors as shared, constant nodes and searches the tree they form through their causes.
 * Each construction makes a new node holding copies of its causes, and those copies share the
 * causes' own nodes; this lets Is recognise an error by pointer however deeply it is wrapped.
 * FromErrno ties system error numbers to the sentinels defined here.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vorlan::base {

const Error kNotExist("file does not exist");
const Error kExist("file already exists");
const Error kPermission("permission denied");

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, 0, {}})) {}

Error::Error(std::string_view context, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{fmt::format("{}: {}", context, cause.Message()), {cause}, 0, {}})) {}

Error Error::Wrapped(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}, 0, {}}));
}

Error Error::WithDetail(std::string text, std::any detail, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), 0, std::move(detail)}));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  for (const auto& e : errors) {
    // An empty text at the front adds no separator: "" and "b" give "b". An empty list still gives
    // an error, with an empty text.
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), errors, 0, {}}));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string text = std::strerror(errnum);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::vector<Error> causes;
  switch (errnum) {
    case ENOENT: causes.push_back(kNotExist); break;
    case EEXIST:
    case ENOTEMPTY: causes.push_back(kExist); break;
    case EACCES:
    case EPERM: causes.push_back(kPermission); break;
    default: break;
  }
  // The number and the sentinel sit on this inner node; the wrapper made below has errnum 0, so
  // Errno and Is reach them through its cause.
  auto bare = Error(std::make_shared<const Node>(Node{text, std::move(causes), errnum, {}}));
  if (op.empty()) return bare;
  std::string full = path.empty() ? fmt::format("{}: {}", op, text)
                                  : fmt::format("{} {}: {}", op, path, text);
  return Wrapped(std::move(full), bare);
}

const Error* Error::Cause() const { return node_->causes.empty() ? nullptr : &node_->causes[0]; }

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  // Goes depth first through every cause, not just the first, so each part of a Join is found.
  for (const auto& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

int Error::Errno() const {
  if (node_->errnum != 0) return node_->errnum;
  for (const auto& c : node_->causes) {
    if (int e = c.Errno()) return e;
  }
  return 0;
}

}  // namespace vorlan::base
