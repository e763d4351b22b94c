// "read_tool_result": pages through a tool result the engine cut for the
// model. The tool stores nothing; it asks the engine's store for one page
// through the page provider and tells the model where the next page starts.
//
// The result files: the engine keeps each cut result whole in a file of the
// session, <session folder>/tool_results/<SHA-256 of the call id in hex>.zlib
// (the folder 0700, the file 0600, replaced whole through a temporary file
// and a rename), so a page can still be read after the engine restarts, and
// the file goes with the session folder. The text is compressed in pieces
// of 256 KiB, each inflated on its own, so a page costs the pieces it
// spans; a file of the bare hex name (older versions kept the text as it
// is) is read as it is. Call ids are the model's text and
// never reach a path as they are.
//
// Threads: no state after construction; Exec and the result-file functions
// may run on any thread at once (two writers of one id: the later rename
// wins).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::readtoolresult {

struct Page {
  std::string text;
  int64_t total = 0;  // the stored text's length in bytes
  bool found = false;
};
// (call id, offset, page size), offsets and sizes in bytes.
using PageProvider = std::function<Page(const std::string&, int64_t, int64_t)>;

class Tool final : public tools::EffectsDeclaringTool {
 public:
  Tool(PageProvider getPage, int64_t maxChars);

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;

 private:
  PageProvider getPage_;
  int64_t maxChars_;
};

std::shared_ptr<Tool> New(PageProvider getPage, int64_t maxChars);

// <sessionDir>/tool_results; "" for a blank sessionDir.
std::string ResultsFolder(const std::string& sessionDir);
// Keeps text as the whole result of callID in folder (made when missing),
// replacing an earlier one.
base::Result<void> SaveResult(const std::string& folder, const std::string& callID, std::string_view text);
// Whether folder holds a result of callID.
bool HasResult(const std::string& folder, const std::string& callID);
// Up to length bytes of callID's result from offset, and the result's whole
// length; not found when folder holds none (a shorter file than offset
// gives no bytes).
struct StoredRange {
  std::string bytes;
  int64_t total = 0;
};
base::Result<StoredRange> ReadResult(const std::string& folder, const std::string& callID, int64_t offset,
                                     int64_t length);
// The whole text a result file of either form holds, by the file's path
// (for someone who looks through a session's files).
base::Result<std::string> ReadResultFile(const std::string& path);

}  // namespace vorlan::tools::readtoolresult
