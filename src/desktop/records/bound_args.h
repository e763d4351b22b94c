// The positional arguments of bound operations, and the JSON shapes of the
// operations' answers (which the local API's operations share). An
// argument that is missing or null reads as its zero value, as the front
// end leaves trailing arguments out; one of another kind fails the call
// with "<op>: argument <n> must be ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::desktop::app {

using BoundReply = base::Result<base::OrderedJson>;

base::Result<std::string> TextArg(const base::Json& args, size_t i, std::string_view op);
// A whole number (an integral float counts).
base::Result<int64_t> IntArg(const base::Json& args, size_t i, std::string_view op);
base::Result<bool> BoolArg(const base::Json& args, size_t i, std::string_view op);
base::Result<std::vector<std::string>> TextsArg(const base::Json& args, size_t i, std::string_view op);

// A record in its JSON form; a field of the wrong kind fails the call.
template <class R>
base::Result<R> RecordArg(const base::Json& args, size_t i, std::string_view op) {
  R r{};
  if (!args.is_array() || args.size() <= i || args[i].is_null()) return r;
  if (!args[i].is_object()) return base::Fail("{}: argument {} must be an object", op, i + 1);
  if (auto d = FromJSON(args[i], &r); !d) return base::Fail("{}: argument {}: {}", op, i + 1, d.error().Message());
  return r;
}

template <class R>
base::Result<std::vector<R>> RecordsArg(const base::Json& args, size_t i, std::string_view op) {
  std::vector<R> out;
  if (!args.is_array() || args.size() <= i || args[i].is_null()) return out;
  if (!args[i].is_array()) return base::Fail("{}: argument {} must be a list of objects", op, i + 1);
  for (const auto& e : args[i]) {
    if (!e.is_object()) return base::Fail("{}: argument {} must be a list of objects", op, i + 1);
    R r{};
    if (auto d = FromJSON(e, &r); !d) return base::Fail("{}: argument {}: {}", op, i + 1, d.error().Message());
    out.push_back(std::move(r));
  }
  return out;
}

// Reads one call's arguments in order. A read that fails gives the zero
// value and is remembered; Failed() answers the first such error, so a
// binding reads everything, then returns *bad when there is one.
class BoundArgs {
 public:
  BoundArgs(const base::Json& args, std::string_view op) : args_(args), op_(op) {}
  std::string Text() { return take(TextArg(args_, next_, op_)); }
  int64_t Int() { return take(IntArg(args_, next_, op_)); }
  bool Bool() { return take(BoolArg(args_, next_, op_)); }
  std::vector<std::string> Texts() { return take(TextsArg(args_, next_, op_)); }
  template <class R>
  std::vector<R> Records() {
    return take(RecordsArg<R>(args_, next_, op_));
  }
  std::optional<base::Result<base::OrderedJson>> Failed() const {
    if (!failed_) return std::nullopt;
    return base::Result<base::OrderedJson>(std::unexpected(*failed_));
  }

 private:
  template <class T>
  T take(base::Result<T> r) {
    ++next_;
    if (r) return std::move(*r);
    if (!failed_) failed_ = r.error();
    return T{};
  }
  const base::Json& args_;
  std::string_view op_;
  size_t next_ = 0;
  std::optional<base::Error> failed_;
};

template <class T>
BoundReply Encoded(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return ToJSON(*r);
}

template <class T>
base::OrderedJson EncodedList(const std::vector<T>& list) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& e : list) out.push_back(ToJSON(e));
  return out;
}

template <class T>
BoundReply EncodedList(const base::Result<std::vector<T>>& r) {
  if (!r) return std::unexpected(r.error());
  return EncodedList(*r);
}

// null for success.
inline BoundReply Nothing(const base::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return base::OrderedJson(nullptr);
}

}  // namespace vorlan::desktop::app
