#include "prompts/commit_naming.h"

namespace vorlan::prompts::createCommitNameFromConversation {

base::Result<std::string> Render(const CreateCommitNameFromConversationArgs& args) {
  const TypedField fields[] = {{"customInstruction", args.CustomInstruction}};
  return RenderTyped(TheEntry(), fields);
}

}  // namespace vorlan::prompts::createCommitNameFromConversation
