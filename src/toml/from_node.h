// A toml++ node as our ordered Value, for decoders that carry keys they do
// not know from a file they read into the file they write. Include it only
// from a file that already uses toml++ (header-only there).
//
// Tables keep toml++'s key order (which is the file's), inline tables stay
// inline and arrays of [[tables]] stay sections, so writing the Value gives
// back the same values; number bases, string quoting and comments are not
// kept.
#pragma once

#include <sstream>

#include "toml/toml.h"
#include "toml/tomlpp.h"

namespace vorlan::toml {

inline Value FromNode(const ::toml::node& n) {
  if (const auto* t = n.as_table()) {
    Value out = t->is_inline() ? Value::InlineTable() : Value::Table();
    for (const auto& [k, v] : *t) out.Set(k.str(), FromNode(v));
    return out;
  }
  if (const auto* a = n.as_array()) {
    Value out = Value::Array();
    for (const auto& v : *a) out.Push(FromNode(v));
    return out;
  }
  if (const auto* s = n.as_string()) return Value::String(s->get());
  if (const auto* i = n.as_integer()) return Value::Integer(i->get());
  if (const auto* f = n.as_floating_point()) return Value::Float(f->get());
  if (const auto* b = n.as_boolean()) return Value::Boolean(b->get());
  std::ostringstream os;
  if (const auto* d = n.as_date()) os << *d;
  if (const auto* tm = n.as_time()) os << *tm;
  if (const auto* dt = n.as_date_time()) os << *dt;
  return Value::DateTime(os.str());
}

}  // namespace vorlan::toml
