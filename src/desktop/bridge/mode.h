// The agent's run mode as the desktop hands it around: "manual", "auto",
// "plan" or "swarm". A plain text until the runner bridge gives it behaviour.
#pragma once

#include <string>

namespace vorlan::desktop::bridge {

using Mode = std::string;

}  // namespace vorlan::desktop::bridge
