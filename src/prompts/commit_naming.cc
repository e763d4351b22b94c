/*
 * Maps each naming record to a one-element field list and passes it, with the entry of the
 * enclosing namespace, to RenderTyped.
 */
#include "prompts/commit_naming.h"

namespace vorlan::prompts {

base::Result<std::string> planNaming::Render(const PlanNamingArgs& args) {
  // The field only views the string in args. That is enough, because RenderTyped copies the value
  // into its own JSON map before rendering.
  const TypedField fields[] = {{"userPrompt", args.UserPrompt}};
  return RenderTyped(TheEntry(), fields);
}

base::Result<std::string> sessionNaming::Render(const SessionNamingArgs& args) {
  const TypedField fields[] = {{"userPrompt", args.UserPrompt}};
  return RenderTyped(TheEntry(), fields);
}

base::Result<std::string> createCommitNameFromConversation::Render(const CreateCommitNameFromConversationArgs& args) {
  const TypedField fields[] = {{"customInstruction", args.CustomInstruction}};
  return RenderTyped(TheEntry(), fields);
}

base::Result<std::string> nameCommitFromDiff::Render(const NameCommitFromDiffArgs& args) {
  const TypedField fields[] = {{"customInstruction", args.CustomInstruction}};
  return RenderTyped(TheEntry(), fields);
}

}  // namespace vorlan::prompts
