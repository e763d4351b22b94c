// The protocol records the client hands to its callers, decoded from the
// server's JSON, and the normalisers that turn a request's alternative
// result shapes into one shape each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "lsp/workspace_edit.h"

namespace vorlan::lsp {

struct Location {
  std::string uri;
  Range range;
  bool operator==(const Location&) const = default;
};

struct DocumentSymbol {
  std::string name;
  std::string detail;
  int kind = 0;
  bool deprecated = false;
  Range range;
  Range selectionRange;
  std::vector<DocumentSymbol> children;
  bool operator==(const DocumentSymbol&) const = default;
};

struct SymbolInformation {
  std::string name;
  int kind = 0;
  bool deprecated = false;
  Location location;
  std::string containerName;
  bool operator==(const SymbolInformation&) const = default;
};

struct WorkspaceSymbol {
  std::string name;
  int kind = 0;
  std::string containerName;
  // A Location, or only {uri} when the server resolves the range later.
  base::Json location;
  base::Json data;
  bool operator==(const WorkspaceSymbol&) const = default;
};

struct DocumentSymbolsResult {
  std::vector<DocumentSymbol> Symbols;
  std::vector<SymbolInformation> Infos;
};

struct WorkspaceSymbolsResult {
  std::vector<WorkspaceSymbol> Symbols;
  std::vector<SymbolInformation> Infos;
};

struct PublishDiagnosticsParams {
  std::string uri;
  std::optional<int64_t> version;
  std::vector<base::Json> diagnostics;
};

base::Result<Range> DecodeRange(const base::Json& json);
base::Result<Location> DecodeLocation(const base::Json& json);
base::Result<PublishDiagnosticsParams> DecodePublishDiagnostics(const base::Json& json);

// null, [], [Location...], Location, [LocationLink...], LocationLink; else
// "unsupported definition result".
base::Result<std::vector<Location>> NormalizeDefinitionResult(const base::Json& raw);
// The first entry decides between the hierarchical and the flat form.
base::Result<DocumentSymbolsResult> NormalizeDocumentSymbolResult(const base::Json& raw);
base::Result<WorkspaceSymbolsResult> NormalizeWorkspaceSymbolResult(const base::Json& raw);

}  // namespace vorlan::lsp
