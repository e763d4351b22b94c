// config.toml text to and from VorlanCliConfig (private to the package).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "toml/toml.h"

namespace vorlan::config {

// Keys present replace fields, others stay; keys no field names are merged
// into props.Unknown (outside [auth], which they are dropped from); a value
// of the wrong type fails. source names the text in errors.
base::Result<void> DecodeTOML(std::string_view text, std::string_view source,
                              VorlanCliConfig& props);

// Tables in field order, keys in field order, then the unknown keys where
// the file had them; telemetry.enabled as the file stored it, else as the
// record holds it; credentials, MCP servers, unset switches and absent maps
// are left out.
std::string EncodeTOML(const VorlanCliConfig& props);

// How telemetry.enabled stands in a document: as the run has it (the stored
// choice, else the value in force), or only when the file stored a choice.
enum class TelemetryForm { kAsRun, kAsStored };

// The document EncodeTOML writes, as a tree.
toml::Value EncodeDocument(const VorlanCliConfig& props, TelemetryForm telemetry);

// What a text means to the record: decoded into an empty record and
// encoded again (telemetry as stored), so that two texts, or a text and a
// record, compare key by key.
base::Result<toml::Value> DecodeDocument(std::string_view text, std::string_view source);

}  // namespace vorlan::config
