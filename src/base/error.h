// Errors as values.
//
// An Error is a cheap, immutable value: a message and the errors it wraps.
// Error("load config", cause) prints as "load config: <cause>"; Is() walks the
// chain and compares identity, so sentinel errors are declared once and
// compared with Is, never by text. Messages are lower case, as Go writes them.
//
// Result<T> is std::expected<T, Error>; Result<void> reports success or an
// Error. Safe to copy and share between threads.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::base {

class Error {
 public:
  // A new error with this text and no cause. Every construction has its own
  // identity, so a namespace-scope Error serves as a sentinel.
  explicit Error(std::string message);

  // "context: cause", keeping cause in the chain.
  Error(std::string_view context, const Error& cause);

  // An error whose text is given whole (as Go's fmt.Errorf with %w writes it)
  // and that keeps cause in the chain.
  static Error Wrapped(std::string text, const Error& cause);

  // Several errors in one, as Go's errors.Join: the texts joined by "\n"; Is
  // finds any of them.
  static Error Join(const std::vector<Error>& errors);

  // An error from an errno value: "op path: <text>" when op is not empty,
  // else the bare text ("no such file or directory"). Is() matches the
  // sentinels below where they apply (kNotExist for ENOENT ...).
  static Error FromErrno(int errnum, std::string_view op = {}, std::string_view path = {});

  // An error that carries a typed value beside its text (a failure kind and
  // its fields), keeping causes in the chain. Detail<T>() finds it.
  static Error WithDetail(std::string text, std::any detail, std::vector<Error> causes = {});

  // The nearest detail of type T along this error and its first causes, or
  // null.
  template <typename T>
  const T* Detail() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* d = std::any_cast<T>(&e->node_->detail)) return d;
    }
    return nullptr;
  }

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& Message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The first wrapped error, or null.
  const Error* Cause() const;

  // True when this error or any error it wraps is target (by identity).
  bool Is(const Error& target) const;

  // The errno value somewhere in the chain, or 0.
  int Errno() const;

  // Same identity (not same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    int errnum = 0;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// File-system sentinels, matched by errors made with FromErrno and by the
// virtual file systems.
extern const Error kNotExist;    // "file does not exist"
extern const Error kExist;       // "file already exists"
extern const Error kPermission;  // "permission denied"

template <typename T>
using Result = std::expected<T, Error>;

inline Result<void> Ok() { return {}; }

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace vorlan::base

template <>
struct fmt::formatter<vorlan::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vorlan::base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
