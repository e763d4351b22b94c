// The typed renders of the naming entries: a small argument record instead
// of a variables map. Each record's fields are texts sent under their JSON
// keys; an empty field is left out, so the entry's default (null where it
// has one) stays and the block it guards is not rendered. The result equals
// RenderMap of the record's JSON.
//
//   planNaming                        user message of the plan-file naming request
//   sessionNaming                     instructions of the session-title request
//                                     (the text reads no variable)
//   createCommitNameFromConversation  instructions of the checkpoint commit-name request
//   nameCommitFromDiff                instructions of the desktop's commit-name request
//
// The texts are in src/prompts/<id>/. Pure; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "prompts/entry.h"

namespace vorlan::prompts {

struct PlanNamingArgs {
  std::string UserPrompt;  // JSON key userPrompt
};

struct SessionNamingArgs {
  std::string UserPrompt;  // JSON key userPrompt
};

struct CreateCommitNameFromConversationArgs {
  std::string CustomInstruction;  // JSON key customInstruction
};

struct NameCommitFromDiffArgs {
  std::string CustomInstruction;  // JSON key customInstruction
};

// Each namespace's TheEntry and RenderMap are generated from the entry's
// folder (declared by prompts/entries.h as well).
namespace planNaming {
const Entry& TheEntry();
base::Result<std::string> RenderMap(const base::OrderedJson* vars);
base::Result<std::string> Render(const PlanNamingArgs& args = {});
}  // namespace planNaming

namespace sessionNaming {
const Entry& TheEntry();
base::Result<std::string> RenderMap(const base::OrderedJson* vars);
base::Result<std::string> Render(const SessionNamingArgs& args = {});
}  // namespace sessionNaming

namespace createCommitNameFromConversation {
const Entry& TheEntry();
base::Result<std::string> RenderMap(const base::OrderedJson* vars);
base::Result<std::string> Render(const CreateCommitNameFromConversationArgs& args = {});
}  // namespace createCommitNameFromConversation

namespace nameCommitFromDiff {
const Entry& TheEntry();
base::Result<std::string> RenderMap(const base::OrderedJson* vars);
base::Result<std::string> Render(const NameCommitFromDiffArgs& args = {});
}  // namespace nameCommitFromDiff

}  // namespace vorlan::prompts
