/*
 * Keeps a repository's default environment and its size per tag in `.vorlan/defaults.json`. A read
 * goes through ReadRepoFile, is decoded and then validated, and passes to MigrateLegacyConfigs
 * when there is no file to use. A write normalises the tags into a copy, validates that, encodes
 * it and replaces the file. The getters and setters touch only the record in memory, so a change
 * lasts only once WriteEnvironmentDefaults is called.
 */
#include <fmt/format.h>

#include "base/gostr.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "envfiles/confine.h"
#include "envfiles/envfiles.h"
#include "envfiles/migrate.h"
#include "envfiles/tags.h"

namespace vorlan::envfiles {
namespace {

using base::Json;

// The files as Go's encoding/json reads the envfiles package's records.
constexpr base::codec::Decoding kDecoding{.go_package = "envfiles"};

// Sizes checked in key order, so the first invalid one is named.
Result<void> ValidateSizes(const EnvironmentDefaults& d) {
  for (const auto& [tag, size] : d.EnvironmentSizes) {
    if (auto r = ValidateEnvironmentSize(size); !r) {
      return base::Fail(Error::Wrapped(fmt::format("environment {}: {}", base::GoQuote(tag), r.error().Message()),
                                       r.error()));
    }
  }
  return base::Ok();
}

}  // namespace

namespace internal {

// CheckObject comes first so that a document of the wrong kind, such as [], is reported against
// the whole type; the Reader then reports fields of the wrong type. Size values are not checked
// here, which is left to the caller.
Result<EnvironmentDefaults> DecodeEnvironmentDefaults(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  EnvironmentDefaults d;
  if (auto ok = base::codec::CheckObject(*doc, "EnvironmentDefaults", kDecoding.go_package); !ok) {
    return base::Fail(ok.error());
  }
  // A null size reads as an empty one, as Go reads null into a string.
  auto ok = base::codec::Reader(*doc, "EnvironmentDefaults", kDecoding)
                .Str("defaultEnvironment", &d.DefaultEnvironment)
                .StrMap("environmentSizes", &d.EnvironmentSizes)
                .Done();
  if (!ok) return base::Fail(ok.error());
  return d;
}

// Works like DecodeEnvironmentDefaults for a single size, which is also returned unchecked.
Result<PodSizeConfig> DecodePodSizeConfig(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  PodSizeConfig c;
  if (auto ok = base::codec::CheckObject(*doc, "PodSizeConfig", kDecoding.go_package); !ok) return base::Fail(ok.error());
  auto ok = base::codec::Reader(*doc, "PodSizeConfig", kDecoding).Str("environmentSize", &c.EnvironmentSize).Done();
  if (!ok) return base::Fail(ok.error());
  return c;
}

// Empty members are left out, so an empty record becomes {}. Only the map as a whole is tested: a
// tag whose size is empty is still written, as "b": "".
std::string EncodeEnvironmentDefaults(const EnvironmentDefaults& d) {
  base::OrderedJson doc = base::OrderedJson::object();
  if (!d.DefaultEnvironment.empty()) doc["defaultEnvironment"] = d.DefaultEnvironment;
  if (!d.EnvironmentSizes.empty()) {
    base::OrderedJson sizes = base::OrderedJson::object();
    for (const auto& [tag, size] : d.EnvironmentSizes) sizes[tag] = size;  // ascending, as Go sorts map keys
    doc["environmentSizes"] = std::move(sizes);
  }
  base::GoJSONOptions opts;
  opts.indent = "  ";
  // Strings only: MarshalGo fails on nothing here.
  auto text = base::MarshalGo(doc, opts);
  return (text ? *text : base::DumpJSON(doc, 2)) + "\n";
}

}  // namespace internal

// The match is exact, with no trimming or case folding: "XL" and " m" fail. The empty string is
// valid and stands for no size chosen.
Result<void> ValidateEnvironmentSize(std::string_view size) {
  static constexpr std::string_view kSizes[] = {"", "xs", "s", "m", "l", "xl"};
  for (std::string_view s : kSizes) {
    if (size == s) return base::Ok();
  }
  return base::Fail("invalid environmentSize {}", base::GoQuote(size));
}

std::string DefaultsFilePath(std::string_view repo_root) {
  return base::PathJoin({repo_root, ".vorlan", "defaults.json"});
}

Result<EnvironmentDefaults> ReadEnvironmentDefaults(std::string_view repo_root) {
  const std::string path = DefaultsFilePath(repo_root);
  auto bytes = internal::ReadRepoFile(repo_root, path);
  if (!bytes) return base::Fail(bytes.error());
  // ReadRepoFile answers nullopt both for an absent file and for one that really lies outside the
  // root, so both cases go on to the migration.
  if (!bytes->has_value()) return internal::MigrateLegacyConfigs(repo_root);

  auto d = internal::DecodeEnvironmentDefaults(**bytes);
  if (!d) return base::Fail(Error::Wrapped(fmt::format("parse {}: {}", path, d.error().Message()), d.error()));
  // Tags are checked and returned as they stand in the file; reading does not bring them to stored
  // form.
  if (auto r = ValidateSizes(*d); !r) {
    return base::Fail(Error::Wrapped(fmt::format("validate {}: {}", path, r.error().Message()), r.error()));
  }
  return d;
}

Result<void> WriteEnvironmentDefaults(std::string_view repo_root, const EnvironmentDefaults* defaults) {
  // Declared in the function's own scope because the reference below may bind to it. A null record
  // is therefore written as an empty one.
  const EnvironmentDefaults empty;
  const EnvironmentDefaults& in = defaults != nullptr ? *defaults : empty;

  // Built as a separate record so that the caller's stays unchanged.
  EnvironmentDefaults out;
  out.DefaultEnvironment = internal::DefaultTag(in.DefaultEnvironment);
  // Keys that meet in one stored form keep the value of the last in key order.
  for (const auto& [tag, size] : in.EnvironmentSizes) out.EnvironmentSizes[internal::StoredTag(tag)] = size;
  // Runs before WriteRepoFile, which creates the folder first, so an invalid size leaves nothing
  // on disk. The error names the stored tag: "gpu" for a key given as "@quon/gpu".
  if (auto r = ValidateSizes(out); !r) return r;

  return internal::WriteRepoFile(repo_root, DefaultsFilePath(repo_root), internal::EncodeEnvironmentDefaults(out));
}

// Trims again because the field can be filled from a file or assigned directly, without passing
// through SetDefaultEnvironment.
std::string GetDefaultEnvironment(const EnvironmentDefaults* defaults) {
  if (defaults == nullptr) return "";
  return base::TrimSpace(defaults->DefaultEnvironment);
}

void SetDefaultEnvironment(EnvironmentDefaults& defaults, std::string_view tag) {
  defaults.DefaultEnvironment = internal::DefaultTag(tag);
}

// Only the tag asked for is normalised, so the record's keys must already be in stored form to be
// found. An empty size counts as unset and gives the default.
std::string GetEnvironmentSize(const EnvironmentDefaults* defaults, std::string_view tag) {
  if (defaults != nullptr) {
    auto it = defaults->EnvironmentSizes.find(internal::StoredTag(tag));
    if (it != defaults->EnvironmentSizes.end() && !it->second.empty()) return it->second;
  }
  return std::string(kDefaultEnvironmentSize);
}

// Validation comes first, so a refused size leaves the record as it was. An empty size is stored
// as an entry; it does not remove the tag.
Result<void> SetEnvironmentSize(EnvironmentDefaults& defaults, std::string_view tag, std::string_view size) {
  if (auto r = ValidateEnvironmentSize(size); !r) return r;
  defaults.EnvironmentSizes[internal::StoredTag(tag)] = std::string(size);
  return base::Ok();
}

// A null record or an unknown tag is simply ignored.
void RemoveEnvironmentSize(EnvironmentDefaults* defaults, std::string_view tag) {
  if (defaults == nullptr) return;
  defaults->EnvironmentSizes.erase(internal::StoredTag(tag));
}

}  // namespace vorlan::envfiles
