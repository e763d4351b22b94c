/*
 * Keeps header fields in one vector in insertion order, so a lookup is a linear scan that compares
 * names through EqualFold. A name may occur several times: Add appends without looking, while Set
 * brings the name down to one field. Get and Values return copies, so later edits do not change
 * what a caller already holds.
 */
#include "http/transport/headers.h"

#include <algorithm>

namespace vorlan::http::transport {

namespace {
// Folds ASCII letters only, so the result does not depend on the locale and other bytes must match
// exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its place and its spelling of the name; only later matches are erased.
  // From a=1, b=2, A=3, Set("A", "9") leaves a=9, b=2.
  it->second = std::move(value);
  auto rest = std::remove_if(it + 1, fields_.end(),
                             [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace vorlan::http::transport
