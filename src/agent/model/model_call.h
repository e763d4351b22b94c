// One model request of a turn, in two layers of ModelAccess (declared in
// agent/model/model_access.h): Call makes the attempts of one logical
// request (rate-limit backoff, recovery of stateful requests whose tool
// history the server rejects, the final error with telemetry), and Attempt
// makes one attempt over the WebSocket route, a streamed HTTPS call or a
// plain HTTPS call, with up to three tries under a growing first-response
// limit and an idle watchdog on every stream. An attempt after a recovery sends the request as the
// recovery last rewrote it (a full replay carries no previous_response_id),
// so a retry never repeats what the server already refused. When the
// attempts run out, the error says "rate limit exceeded" only for the
// provider's rate limit and otherwise names the last failure.
//
// Threads: both layers run on the caller's task, which is the only one that
// changes the session's fields (the stateful recovery drops the server's
// chain through the session). Each try starts a first-response timer, and each
// stream an idle watchdog thread, both on the context's clock; they share with
// the call only atomics, the try's cancel function and the stream's close,
// all safe from any task, and both are stopped before the try's outcome is
// decided.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/model/process_stream.h"
#include "base/clock.h"
#include "base/error.h"
#include "responses/responses.h"

namespace vorlan::agent {

inline constexpr int kFirstResponseTries = 3;

// A transport call that ended without error and without a final response;
// the first-response guard tries again rather than failing.
extern const base::Error kNoFinalResponse;

// Starts the idle watchdog on the activity's clock: every tick, a stream
// silent for longer than limit is closed once and the watchdog ends. The
// returned function stops and joins it; call it before closing the stream.
// activity must outlive the stop.
std::function<void()> startIdleStreamWatchdog(StreamActivity* activity, base::Duration limit,
                                              std::function<void()> close,
                                              base::Duration tick = std::chrono::seconds(30));

// For logs: past 18 bytes, the first 9, "..." and the last 6.
std::string shortenResponseID(std::string_view id);

// Replays the reasoning of a finished, non-streamed response.
void emitReasoningEventsFromResponse(const responses::Response& response, const StreamCallback& callback);

}  // namespace vorlan::agent
