/*
 * Packs a permission refusal into a base::Error chain and reads it back out. ToError builds three
 * layers: readable text, a JSON node with the fields, then a join led by the sentinel; From walks
 * the causes looking for that shape.
 */
#include <fmt/format.h>

#include "base/json.h"
#include "computeruse/computeruse.h"

namespace vorlan::computeruse {

const base::Error kPermissionDenied("permission denied by the system");

std::string PermissionDeniedError::Error() const {
  std::string text = fmt::format("{}: {} permission denied", ToolName, PermissionType);
  if (Cause) text += ": " + Cause->Message();
  return text;
}

base::Error PermissionDeniedError::ToError() const {
  // The fields ride in an inner node wrapping the sentinel (and the cause,
  // so Is finds it too); the outer text is the one people read.
  base::Json fields = {{"tool", ToolName}, {"permission", PermissionType}};
  // The sentinel goes in first because From looks at a single Cause() of the joined node to
  // recognise it.
  std::vector<base::Error> inner{kPermissionDenied};
  if (Cause) inner.push_back(*Cause);
  base::Error payload = base::Error::Wrapped(base::DumpJSON(fields), base::Error::Join(inner));
  return base::Error::Wrapped(Error(), payload);
}

std::optional<PermissionDeniedError> PermissionDeniedError::From(const base::Error& err) {
  // Each step tests whether e sits two links above the sentinel. The readable outer text sits
  // three above, so it is passed over and the JSON node below it matches.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const base::Error* joined = e->Cause();
    if (joined == nullptr || joined->Cause() == nullptr || !joined->Cause()->SameAs(kPermissionDenied)) continue;
    auto fields = base::ParseJSON(e->Message());
    if (!fields || !fields->is_object()) continue;
    PermissionDeniedError out;
    out.ToolName = fields->value("tool", "");
    out.PermissionType = fields->value("permission", "");
    return out;
  }
  return std::nullopt;
}

bool IsPermissionDenied(const base::Error& err) { return err.Is(kPermissionDenied); }

}  // namespace vorlan::computeruse
