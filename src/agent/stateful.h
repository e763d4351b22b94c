// Stateful Responses requests: which window items a request sends, and
// whether it names the previous stored response; plus metadata stripping
// for providers other than the maker's gateway.
//
// The conversation's side (shouldStoreResponses, statefulRequestInput,
// markStatefulResponseSynced) is declared in agent/conversation.h and runs on the
// task that owns the turn loop, without locks. The functions here are pure.
#pragma once

#include <string>
#include <string_view>

#include "agent/model/model_call.h"
#include "agent/window/window_items.h"

namespace vorlan::agent {

// What statefulRequestInput decides for one request.
struct StatefulInput {
  Window input;
  std::string previousResponseID;
  bool usePreviousResponseID = false;
};

Window stripInputItemMetadata(const Window& items);
WindowItem stripSingleInputItemMetadata(const WindowItem& item);

}  // namespace vorlan::agent
