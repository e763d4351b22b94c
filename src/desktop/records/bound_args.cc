/*
 * Turns one position of a call's JSON argument list into a typed value. Each reader goes through
 * the same lookup, which folds a missing, null or out-of-range argument into a null pointer, and
 * the reader answers that with its zero value. A value of another kind becomes an error naming the
 * operation and the position counted from one.
 */
#include "desktop/records/bound_args.h"

#include <cmath>

namespace vorlan::desktop::app {
namespace {

// The pointer refers into args, so it is valid only while args lives unchanged.
const base::Json* argAt(const base::Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || args[i].is_null()) return nullptr;
  return &args[i];
}

}  // namespace

base::Result<std::string> TextArg(const base::Json& args, size_t i, std::string_view op) {
  const base::Json* v = argAt(args, i);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return base::Fail("{}: argument {} must be a text", op, i + 1);
  return v->get<std::string>();
}

base::Result<int64_t> IntArg(const base::Json& args, size_t i, std::string_view op) {
  const base::Json* v = argAt(args, i);
  if (v == nullptr) return int64_t{0};
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Within the range first: converting a larger value is undefined.
    const double d = v->get<double>();
    // 3.0 gives 3, while 3.5 fails the trunc test and NaN fails every comparison; both end in the
    // error below.
    if (d > -9.2e18 && d < 9.2e18 && d == std::trunc(d)) return static_cast<int64_t>(d);
  }
  return base::Fail("{}: argument {} must be a whole number", op, i + 1);
}

base::Result<bool> BoolArg(const base::Json& args, size_t i, std::string_view op) {
  const base::Json* v = argAt(args, i);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return base::Fail("{}: argument {} must be a boolean", op, i + 1);
  return v->get<bool>();
}

base::Result<std::vector<std::string>> TextsArg(const base::Json& args, size_t i, std::string_view op) {
  std::vector<std::string> out;
  const base::Json* v = argAt(args, i);
  if (v == nullptr) return out;
  if (!v->is_array()) return base::Fail("{}: argument {} must be a list of texts", op, i + 1);
  for (const auto& e : *v) {
    if (!e.is_string()) return base::Fail("{}: argument {} must be a list of texts", op, i + 1);
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace vorlan::desktop::app
