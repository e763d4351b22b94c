// Private to the package: the codecs of the two JSON files and the move of
// the older per-environment size files into defaults.json.
#pragma once

#include <string>
#include <string_view>

#include "envfiles/envfiles.h"

namespace vorlan::envfiles::internal {

// As Go's encoding/json reads the records: unknown keys ignored, null keeps
// a field, a value of the wrong type fails with Go's text.
Result<EnvironmentDefaults> DecodeEnvironmentDefaults(std::string_view text);
Result<PodSizeConfig> DecodePodSizeConfig(std::string_view text);
// Two-space indentation, map keys ascending, a final line feed.
std::string EncodeEnvironmentDefaults(const EnvironmentDefaults& d);

// Run when defaults.json is missing: the sizes of `.vorlan/config.json`
// ("default") and `.vorlan/<tag>.config.json` go into a new defaults.json,
// and the files that moved are removed. Files that cannot be read or hold no
// valid size stay. Returns the record with its tags as found.
Result<EnvironmentDefaults> MigrateLegacyConfigs(std::string_view repo_root);

}  // namespace vorlan::envfiles::internal
