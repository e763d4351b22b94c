// "show_artifact": a single-file React source (.jsx or .tsx) shown in the
// desktop's preview panel. A call writes the source, an HTML page that
// compiles and mounts it in the browser, and artifact.json into
// <session folder>/artifacts/<id>/ — always outside the user's workspace —
// hands the page to the session's exported-artifact listeners and answers
// with the paths and the page's URL (a file URL; a data URL for the
// "platform" and "remote-runtime" origins, which cannot reach local files).
//
// The page loads its libraries from public CDNs at exact versions (Pins):
// every import-map entry names one, and the two classic scripts (Babel
// standalone, the Tailwind browser runtime) carry Subresource Integrity
// hashes of those builds, so a changed or tampered file is refused by the
// browser. The CDN base addresses are PageOptions.
//
// Threads: calls share no state; each writes only its own artifact folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/context.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::artifact {

struct PageOptions {
  // Serves npm packages as ES modules: <base>/<package>@<version>[/<sub>]
  // with ?deps= pinning peers.
  std::string moduleCDN = "https://esm.sh";
  // Serves npm package files: <base>/<package>@<version>/<file>.
  std::string scriptCDN = "https://cdn.jsdelivr.net/npm";
};

// One library the page loads. For a classic script, file and integrity are
// set; for an import-map entry, specifier (and sub-path and peers) are.
struct Pin {
  const char* specifier;  // import-map name; "" for a classic script
  const char* package;
  const char* version;
  const char* subpath;    // "/client", "/babel.min.js" ...; "" for none
  const char* deps;       // "react@19.2.0,react-dom@19.2.0"; "" for none
  const char* integrity;  // "sha384-..." for classic scripts
};

extern const std::vector<Pin> kImportPins;
extern const Pin kBabelPin;
extern const Pin kTailwindPin;

class ArtifactTool : public tools::EffectsDeclaringTool, public ToolWithMetadata {
 public:
  ArtifactTool(context::AppContextPtr app, PageOptions page);

  std::vector<ToolDefinition> Definitions() override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  base::Result<Json> ExecWithMetadata(const std::string& name, Json args, ExecMetadata metadata) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

 private:
  base::Result<Json> show(const Json& args, const std::string& toolCallID);

  const context::AppContextPtr app_;
  const PageOptions page_;
};

std::shared_ptr<ArtifactTool> New(context::AppContextPtr app, PageOptions page = {});

// The trimmed name's last element with a sanitised stem and a lower-cased
// .jsx/.tsx extension ("  Sales Report!.TSX" gives "Sales-Report.tsx").
base::Result<std::string> NormalizeArtifactFilename(std::string_view name);
// "dependency-dashboard.tsx" gives "Dependency Dashboard"; no words give
// "Artifact".
std::string DefaultArtifactTitle(std::string_view filename);
// Lower-cased, trimmed, runs outside [a-z0-9_-] to one "-", "-"/"_" stripped
// from both ends.
std::string SanitizeID(std::string_view s);
// <stem or "artifact">-<call id or Unix ms>.
std::string BuildArtifactID(std::string_view toolCallID, std::string_view filename);
// The page for a normalised file name, title, description and code.
std::string BuildArtifactHTML(std::string_view filename, std::string_view title, std::string_view description,
                              std::string_view code, const PageOptions& page = {});
// A file URL for the page, or a data URL holding it for the "platform" and
// "remote-runtime" origins.
std::string EntryURL(std::string_view origin, const std::string& path, std::string_view html);

// Percent-encoding of one URL path segment.
std::string PathSegmentEscape(std::string_view s);

}  // namespace vorlan::tools::artifact
