// Test door to the conversation's own state. Only tests include this.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/conversation.h"

namespace vorlan::agent {

struct ConversationTestAccess {
  static std::atomic<int64_t>& contextTokens(Conversation& c) { return c.contextTokens_; }
};

}  // namespace vorlan::agent
