#include <fmt/format.h>

#include "base/gostr.h"
#include "base/json.h"
#include "envfiles/confine.h"
#include "envfiles/envfiles.h"
#include "envfiles/migrate.h"
#include "envfiles/tags.h"

namespace vorlan::envfiles {
namespace {

using base::Json;

std::string_view DefaultsJSONKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error FieldMismatch(std::string_view record, std::string_view key, const Json& v, std::string_view go_type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", DefaultsJSONKind(v),
                           record, key, go_type));
}

// Go's reading of a size map: null values become empty sizes.
Result<void> DecodeSizes(const Json& v, std::map<std::string, std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_object()) {
    return base::Fail(FieldMismatch("EnvironmentDefaults", "environmentSizes", v, "map[string]string"));
  }
  for (const auto& [tag, size] : v.items()) {
    if (size.is_null()) {
      (*out)[tag] = "";
    } else if (size.is_string()) {
      (*out)[tag] = size.get<std::string>();
    } else {
      return base::Fail(FieldMismatch("EnvironmentDefaults", "environmentSizes", size, "string"));
    }
  }
  return base::Ok();
}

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

Result<EnvironmentDefaults> DecodeEnvironmentDefaults(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  EnvironmentDefaults d;
  if (doc->is_null()) return d;
  if (!doc->is_object()) {
    return base::Fail("json: cannot unmarshal {} into Go value of type envfiles.EnvironmentDefaults",
                      DefaultsJSONKind(*doc));
  }
  if (auto it = doc->find("defaultEnvironment"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::Fail(FieldMismatch("EnvironmentDefaults", "defaultEnvironment", *it, "string"));
    }
    d.DefaultEnvironment = it->get<std::string>();
  }
  if (auto it = doc->find("environmentSizes"); it != doc->end()) {
    if (auto r = DecodeSizes(*it, &d.EnvironmentSizes); !r) return base::Fail(r.error());
  }
  return d;
}

Result<PodSizeConfig> DecodePodSizeConfig(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  PodSizeConfig c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) {
    return base::Fail("json: cannot unmarshal {} into Go value of type envfiles.PodSizeConfig",
                      DefaultsJSONKind(*doc));
  }
  if (auto it = doc->find("environmentSize"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(FieldMismatch("PodSizeConfig", "environmentSize", *it, "string"));
    c.EnvironmentSize = it->get<std::string>();
  }
  return c;
}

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
  if (!bytes->has_value()) return internal::MigrateLegacyConfigs(repo_root);

  auto d = internal::DecodeEnvironmentDefaults(**bytes);
  if (!d) return base::Fail(Error::Wrapped(fmt::format("parse {}: {}", path, d.error().Message()), d.error()));
  if (auto r = ValidateSizes(*d); !r) {
    return base::Fail(Error::Wrapped(fmt::format("validate {}: {}", path, r.error().Message()), r.error()));
  }
  return d;
}

Result<void> WriteEnvironmentDefaults(std::string_view repo_root, const EnvironmentDefaults* defaults) {
  const EnvironmentDefaults empty;
  const EnvironmentDefaults& in = defaults != nullptr ? *defaults : empty;

  EnvironmentDefaults out;
  out.DefaultEnvironment = internal::DefaultTag(in.DefaultEnvironment);
  // Keys that meet in one stored form keep the value of the last in key order.
  for (const auto& [tag, size] : in.EnvironmentSizes) out.EnvironmentSizes[internal::StoredTag(tag)] = size;
  if (auto r = ValidateSizes(out); !r) return r;

  return internal::WriteRepoFile(repo_root, DefaultsFilePath(repo_root), internal::EncodeEnvironmentDefaults(out));
}

std::string GetDefaultEnvironment(const EnvironmentDefaults* defaults) {
  if (defaults == nullptr) return "";
  return base::TrimSpace(defaults->DefaultEnvironment);
}

void SetDefaultEnvironment(EnvironmentDefaults& defaults, std::string_view tag) {
  defaults.DefaultEnvironment = internal::DefaultTag(tag);
}

std::string GetEnvironmentSize(const EnvironmentDefaults* defaults, std::string_view tag) {
  if (defaults != nullptr) {
    auto it = defaults->EnvironmentSizes.find(internal::StoredTag(tag));
    if (it != defaults->EnvironmentSizes.end() && !it->second.empty()) return it->second;
  }
  return std::string(kDefaultEnvironmentSize);
}

Result<void> SetEnvironmentSize(EnvironmentDefaults& defaults, std::string_view tag, std::string_view size) {
  if (auto r = ValidateEnvironmentSize(size); !r) return r;
  defaults.EnvironmentSizes[internal::StoredTag(tag)] = std::string(size);
  return base::Ok();
}

void RemoveEnvironmentSize(EnvironmentDefaults* defaults, std::string_view tag) {
  if (defaults == nullptr) return;
  defaults->EnvironmentSizes.erase(internal::StoredTag(tag));
}

}  // namespace vorlan::envfiles
