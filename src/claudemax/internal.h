// The bridge's parts below Query, for its own files and tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "claudeagentsdk/client.h"
#include "claudeagentsdk/messages.h"
#include "claudemax/claudemax.h"

namespace vorlan::claudemax {

// The client options of a request; checks in this order: the prompt, the
// model, the program.
base::Result<claudeagentsdk::ClientOptions> buildOptions(const QueryRequest& request);

// The library's failures as the package's Errors where one applies; every
// other error unchanged.
base::Error mapSDKError(const base::Error& err);
bool isMissingBinaryConnectionError(const base::Error& err);
bool isUnauthenticatedProcessError(const base::Error& err);
// Whether text names a model problem, and the model it names (possibly none).
struct UnsupportedModel {
  bool found = false;
  std::optional<std::string> model;
};
UnsupportedModel detectUnsupportedModel(std::string_view text);
std::optional<std::string> extractQuotedModel(std::string_view text);

base::Error newCLINotFoundError(std::string_view detail, std::string path, std::optional<base::Error> cause);
base::Error newUnauthenticatedError(const claudeagentsdk::AssistantMessage* message, std::optional<base::Error> cause);
base::Error newUnsupportedModelError(std::string_view model, std::optional<base::Error> cause);
base::Error newUnsupportedModelRuntimeError(std::string_view model, std::optional<base::Error> cause);

std::string messageEventKind(const claudeagentsdk::Message& message);
std::string assistantText(const claudeagentsdk::AssistantMessage& message);
std::string assistantMessageKey(const claudeagentsdk::AssistantMessage& message);

// One per query: the whole text last seen per message key.
class assistantTextStreamer {
 public:
  // The new text of message since its key's last snapshot (the whole text
  // when it does not continue that snapshot).
  std::string WriteAssistant(const claudeagentsdk::AssistantMessage& message);

 private:
  std::map<std::string, std::string> seen_;
};


}  // namespace vorlan::claudemax
