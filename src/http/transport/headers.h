// HTTP header fields: an ordered list whose names compare case-insensitively.
//
// A plain value; not safe to modify from two threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlan::http::transport {

bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  // Replaces every field of this name by one field with this value.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool empty() const { return fields_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace vorlan::http::transport
