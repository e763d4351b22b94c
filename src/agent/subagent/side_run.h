// The first steps of an observer's side run on a fresh child agent: no
// session title of its own, and the prompt fitted to the model (cut to 80 %
// of its limit; still longer than one split chunk, moved into the child's
// window as split items with split_prompt as the message).
#pragma once

#include <string>
#include <string_view>

namespace vorlan::agent {

class Agent;

std::string prepareSideRun(Agent& side, std::string prompt, const std::string& model,
                           std::string_view split_prompt);

}  // namespace vorlan::agent
