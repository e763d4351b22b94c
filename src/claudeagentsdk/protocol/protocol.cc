/*
 * Turns text from the child into a checked JSON object and reads required fields from it. Failures
 * come back as a base::Result error. The three Require functions share requireKind and differ in
 * the kind test they pass and in what they copy out.
 */
#include "claudeagentsdk/protocol/protocol.h"

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/record_codec.h"

namespace vorlan::claudeagentsdk::protocol {

base::Result<std::optional<base::Json>> DecodeJSONBytes(std::string_view bytes) {
  auto parsed = base::ParseJSON(bytes);
  if (!parsed) return base::Fail(parsed.error());
  // Checked before the object test, which would otherwise refuse null as a wrong kind.
  if (parsed->is_null()) return std::optional<base::Json>();
  if (!parsed->is_object()) {
    return base::Fail(base::UnmarshalValueError(base::GoJSONKind(*parsed), "map[string]interface {}"));
  }
  return std::optional<base::Json>(std::move(*parsed));
}

namespace {

// The pointer returned points into m, so it is good only while m lives unchanged; the callers copy
// the value at once.
template <typename Pred>
base::Result<const base::Json*> requireKind(const base::Json* m, std::string_view key, Pred ok) {
  if (m != nullptr && m->is_object()) {
    auto it = m->find(key);
    if (it != m->end() && ok(*it)) return &*it;
  }
  return base::Fail("missing required field {}", base::GoQuote(key));
}

}  // namespace

base::Result<std::string> RequireString(const base::Json* m, std::string_view key) {
  auto v = requireKind(m, key, [](const base::Json& j) { return j.is_string(); });
  if (!v) return base::Fail(v.error());
  return (*v)->get<std::string>();
}

base::Result<base::Json> RequireMap(const base::Json* m, std::string_view key) {
  auto v = requireKind(m, key, [](const base::Json& j) { return j.is_object(); });
  if (!v) return base::Fail(v.error());
  return **v;
}

base::Result<base::Json> RequireSlice(const base::Json* m, std::string_view key) {
  auto v = requireKind(m, key, [](const base::Json& j) { return j.is_array(); });
  if (!v) return base::Fail(v.error());
  return **v;
}

}  // namespace vorlan::claudeagentsdk::protocol
