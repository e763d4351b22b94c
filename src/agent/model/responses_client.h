// The agent's handle on one inference route: a Responses API client holding
// the route's options (base address, key, headers). Model access builds up
// to three (the gateway, the ChatGPT subscription route and the Copilot
// route; agent/model/model_access.h); ClientForModel picks one per request.
//
// Threads: a client is immutable once built and may be used from any thread.
#pragma once

#include "responses/responses.h"

namespace vorlan::agent {

class ResponsesClient : public responses::Client {
 public:
  using responses::Client::Client;
};

}  // namespace vorlan::agent
