/*
 * Derives a tag's forms from one base step, UserFacingTag, which trims before it looks for the
 * prefix.
 */
#include "envfiles/tags.h"

#include "base/gostr.h"
#include "envfiles/envfiles.h"

namespace vorlan::envfiles::internal {

std::string UserFacingTag(std::string_view tag) {
  std::string t = base::TrimSpace(tag);
  if (std::string_view(t).starts_with(kQuonTagPrefix)) t.erase(0, kQuonTagPrefix.size());
  return t;
}

std::string StoredTag(std::string_view tag) {
  std::string t = UserFacingTag(tag);
  return t.empty() ? std::string(kDefaultTag) : t;
}

std::string DefaultTag(std::string_view tag) { return UserFacingTag(tag); }

std::string DockerfileTag(std::string_view tag) {
  std::string t = base::TrimSpace(tag);
  // Compared before the prefix goes: "default" gives an empty name, while "@quon/default" passes
  // on and gives "default".
  if (t == kDefaultTag || t.empty()) return "";
  t = UserFacingTag(t);
  for (char& c : t) {
    if (c == '/') c = '-';
  }
  return t;
}

}  // namespace vorlan::envfiles::internal
