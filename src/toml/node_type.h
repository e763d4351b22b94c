// The names our TOML decoders print for a toml++ node's type in their errors.
// Include it only from a file that already uses toml++ (header-only there).
#pragma once

#include "toml/tomlpp.h"

namespace vorlan::toml {

inline const char* TypeName(const ::toml::node& n) {
  switch (n.type()) {
    case ::toml::node_type::table:
      return "table";
    case ::toml::node_type::array:
      return "array";
    case ::toml::node_type::string:
      return "string";
    case ::toml::node_type::integer:
      return "integer";
    case ::toml::node_type::floating_point:
      return "float";
    case ::toml::node_type::boolean:
      return "boolean";
    case ::toml::node_type::date:
      return "local date";
    case ::toml::node_type::time:
      return "local time";
    case ::toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

}  // namespace vorlan::toml
