// Python's view of JSON values: truth, ==, and str() for printing.
#pragma once

#include <string>

#include "base/json.h"

namespace vorlan::jinja {

// What an expression evaluates to: a JSON value (borrowed from the
// variables, the template's constants or the render's scratch store), the
// undefined value, or the loop object of the innermost for.
struct Value {
  enum class Kind : unsigned char { kUndefined, kJson, kLoop };
  Kind kind = Kind::kUndefined;
  const base::OrderedJson* json = nullptr;
  const void* loop = nullptr;
};

bool Truth(const base::OrderedJson& v);
bool PyEqual(const base::OrderedJson& a, const base::OrderedJson& b);

// Python's repr of a float ("0.1", "3.0", "1e+16", "inf").
std::string PyFloatRepr(double d);

// Appends str(v) for a scalar; false for a list or a map.
bool AppendScalar(const base::OrderedJson& v, std::string* out);

}  // namespace vorlan::jinja
