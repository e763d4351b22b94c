/*
 * Builds the error of a native operation as a chain of base::Error nodes, reads it back from such
 * a chain, and keeps the capability table. ToError and From are a pair: the JSON keys, the tag and
 * the nesting written by one are what the other searches for, so they have to change together.
 */
#include "glimt/native/common/common.h"

#include "base/json.h"

namespace vorlan::glimt::common {

const base::Error ErrNativeBindingUnavailable("native binding unavailable");
const base::Error ErrNativePlatformUnsupported("native platform unsupported");
const base::Error ErrNativeCapabilityUnavailable("native capability unavailable");
const base::Error ErrNativePermissionDenied("native permission denied");
const base::Error ErrInvalidNativeToken("invalid native token");

namespace {
// Marks the inner node that carries an OperationError's fields.
const base::Error kOperationErrorTag("native operation error");
}  // namespace

std::string OperationError::Error() const {
  std::string text = Operation.empty() ? "native operation" : Operation;
  if (!Platform.empty()) text += " on " + Platform;
  if (!Capability.empty()) text += " [" + Capability + "]";
  if (!Detail.empty()) text += ": " + Detail;
  if (Cause) text += ": " + Cause->Message();
  return text;
}

base::Error OperationError::ToError() const {
  // outer (the text people read) -> payload (the fields as JSON) -> the
  // cause joined with a tag, so Is finds both and From knows the payload.
  base::Json fields = {{"operation", Operation},
                       {"platform", Platform},
                       {"capability", Capability},
                       {"detail", Detail}};
  // The cause goes first in the join, because From takes it back with inner->Cause(). Without a
  // cause the tag stands alone.
  base::Error inner = Cause ? base::Error::Join({*Cause, kOperationErrorTag}) : kOperationErrorTag;
  base::Error payload = base::Error::Wrapped(base::DumpJSON(fields), inner);
  return base::Error::Wrapped(Error(), payload);
}

std::optional<OperationError> OperationError::From(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const base::Error* inner = e->Cause();
    if (inner == nullptr || !inner->Is(kOperationErrorTag)) continue;
    const bool bare = inner->SameAs(kOperationErrorTag);
    // The tag is visible from the outer nodes too. If it still lies below inner's first cause, e
    // is not yet the payload: for the outer text, inner is the payload and its cause holds the
    // tag, so the walk goes one node deeper.
    if (!bare && (inner->Cause() == nullptr || inner->Cause()->Is(kOperationErrorTag))) continue;
    auto fields = base::ParseJSON(e->Message());
    if (!fields || !fields->is_object()) continue;
    OperationError out;
    out.Operation = fields->value("operation", "");
    out.Platform = fields->value("platform", "");
    out.Capability = fields->value("capability", "");
    out.Detail = fields->value("detail", "");
    if (!bare) out.Cause = *inner->Cause();
    return out;
  }
  return std::nullopt;
}

// Copies the key first, since moving status takes its Capability along. A later status for the
// same capability replaces the earlier one.
void CapabilitySet::Set(CapabilityStatus status) {
  auto key = status.Capability;
  entries_[key] = std::move(status);
}

// The pointer leads into the map; adding other capabilities leaves it valid, and setting the same
// one changes what it shows.
const CapabilityStatus* CapabilitySet::Find(const common::Capability& capability) const {
  auto it = entries_.find(capability);
  return it == entries_.end() ? nullptr : &it->second;
}

CapabilityStatus CapabilitySet::Status(const common::Capability& capability) const {
  if (const auto* found = Find(capability)) return *found;
  return {capability, kUnsupported, "capability not declared"};
}

bool CapabilitySet::Supports(const common::Capability& capability) const {
  const auto* found = Find(capability);
  // Any availability text other than "available" counts as unsupported.
  return found != nullptr && found->Availability == kAvailable;
}

std::vector<CapabilityStatus> CapabilitySet::List() const {
  std::vector<CapabilityStatus> out;
  out.reserve(entries_.size());
  for (const auto& [name, status] : entries_) out.push_back(status);
  return out;
}

}  // namespace vorlan::glimt::common
