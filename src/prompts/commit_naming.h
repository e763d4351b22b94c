// The commit-naming entry "createCommitNameFromConversation": the
// instructions of the request that turns a user's request and the agent's
// thinking into a commit title and body. Its texts are in
// src/prompts/createCommitNameFromConversation/; Render here is its typed
// render (an empty record leaves the custom instruction out).
//
// Pure; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "prompts/entry.h"

namespace vorlan::prompts {

struct CreateCommitNameFromConversationArgs {
  std::string CustomInstruction;  // JSON key customInstruction
};

namespace createCommitNameFromConversation {

// Generated from the entry's folder.
const Entry& TheEntry();
base::Result<std::string> RenderMap(const base::OrderedJson* vars);

base::Result<std::string> Render(const CreateCommitNameFromConversationArgs& args = {});

}  // namespace createCommitNameFromConversation
}  // namespace vorlan::prompts
