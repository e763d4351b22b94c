/*
 * Sends one logical model request and decides what to do when it fails. The outer loop picks a
 * client, sends, and sorts a failure three ways: a refused tool history is rewritten and resent at
 * once, a rate limit waits and goes round again, and anything else ends the request. The inner
 * loop runs one send under a timer that the first event disarms, and starts over only when that
 * timer fired or the stream ended without a response. Progress goes to the caller's callback, and
 * a rewritten request carries over into later rounds.
 */
#include "agent/model/model_call.h"

#include <algorithm>
#include <mutex>

#include "agent/model/debug_capture.h"
#include "agent/model/encrypted_retry.h"
#include "agent/model/model_access.h"
#include "agent/model/provider_errors.h"
#include "agent/model/rate_limit.h"
#include "base/gostr.h"
#include "base/ticker.h"

namespace vorlan::agent {

const base::Error kNoFinalResponse("stream completed without final response payload");

namespace {

// Closed by the first stream event of a try; the timer of the try only
// cancels it while it is open. Closing twice is harmless.
class FirstEventSignal {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Runs fire unless the signal has closed, under the signal's lock, so a
  // first event and the timer never both win.
  template <typename F>
  void FireIfOpen(F fire) {
    // The lock stays held while fire runs, and the mutex is not recursive, so fire must not call
    // Close on the same signal.
    std::lock_guard lock(mu_);
    if (!closed_) fire();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

std::vector<std::string> ItemsJSON(const Window& window, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < window.size(); ++i) out.push_back(window[i].JSON());
  return out;
}

}  // namespace

// The shortened form is itself 9 + 3 + 6 = 18 bytes, so an id of up to 18 bytes is returned whole:
// cutting it would save nothing.
std::string shortenResponseID(std::string_view id) {
  std::string trimmed = base::TrimSpace(id);
  if (trimmed.size() <= 18) return trimmed;
  return trimmed.substr(0, 9) + "..." + trimmed.substr(trimmed.size() - 6);
}

std::function<void()> startIdleStreamWatchdog(StreamActivity* activity, base::Duration limit,
                                              std::function<void()> close, base::Duration tick) {
  // Each tick judges the silence up to that tick's time, so an advance of a
  // fake clock past the limit closes the stream whenever the thread wakes.
  auto check = [activity, limit, close = std::move(close)](base::TimePoint at) {
    // Silence of exactly the limit is still allowed. With a limit of 180 s and a tick of 30 s, the
    // tick at 180 s passes and the one at 210 s closes the stream.
    if (at - activity->Last() <= limit) return true;
    close();
    return false;
  };
  // The ticker is shared so that the returned function can be copied and called more than once
  // while still naming the same ticker.
  auto ticker = std::make_shared<base::Ticker>(activity->GetClock(), tick, std::move(check));
  return [ticker] { ticker->Stop(); };
}

void emitReasoningEventsFromResponse(const responses::Response& response, const StreamCallback& callback) {
  if (!callback) return;
  for (const auto& item : response.output) {
    if (item.type != "reasoning") continue;
    auto view = responses::AsReasoning(item);
    StreamEvent start;
    start.Type = kStreamEventReasoningStart;
    callback(start);
    if (view) {
      // The content parts are used only when the item has no summary. An item that cannot be read
      // as reasoning still gets its start and complete events, with no deltas between them.
      const auto& parts = view->summary.empty() ? view->content : view->summary;
      for (const auto& text : parts) {
        if (text.empty()) continue;
        StreamEvent delta;
        delta.Type = kStreamEventReasoningDelta;
        delta.ReasoningDelta = text;
        callback(delta);
      }
    }
    StreamEvent complete;
    complete.Type = kStreamEventReasoningComplete;
    complete.ReasoningText = extractReasoningTextFromOutputItem(item);
    callback(complete);
  }
}

base::Result<responses::Response> ModelAccess::Call(const base::Context& ctx, const std::string& model,
                                                   const http::transport::RequestOptions& opts,
                                                   const StreamCallback& onEvent,
                                                   const responses::CreateRequest& request,
                                                   bool usedPreviousResponseID,
                                                   const std::vector<base::Json>& contextManagement) {
  auto emit = [&](StreamEvent ev) {
    if (onEvent) onEvent(ev);
  };
  auto emitType = [&](const char* type) {
    StreamEvent ev;
    ev.Type = type;
    emit(std::move(ev));
  };
  const std::vector<std::string> initialInput = request.input;
  // What later attempts send: the request as the recovery last rewrote it,
  // so an attempt after a full replay does not send the rejected
  // previous_response_id again.
  responses::CreateRequest current = request;
  bool stateful = usedPreviousResponseID;
  bool rewound = false;
  bool replayedInFull = false;
  // At least one attempt is made even when the setting is zero or negative, which also guarantees
  // that lastErr is set when the loop runs out.
  const int64_t maxRetries = std::max<int64_t>(settings_.rateLimit.MaxRetries, 1);
  std::optional<base::Error> lastErr;
  std::shared_ptr<ResponsesClient> client;

  for (int64_t i = 1; i <= maxRetries; ++i) {
    client = ClientForModel(model);
    responses::CreateRequest req = current;
    // Only this attempt's copy loses the user field, as subscription routes are sent requests
    // without it.
    if (IsDirectClient(client)) req.user.Unset();
    emitType(kStreamEventAPIRequestStarted);

    auto res = Attempt(ctx, client, opts, onEvent, req, contextManagement);
    if (res) {
      if (i > 1) emitType(kStreamEventRateLimitResolved);
      return res;
    }
    base::Error err = res.error();

    // The recovery resends within the same attempt, without a backoff and without another
    // request-started event. It ends in a return on success, or leaves its last error in err for
    // the checks below.
    if (stateful && isStatefulToolReplayMismatchError(err)) {
      const std::string p = base::TrimSpace(req.previous_response_id);
      const Window& window = session_.ConversationWindow();
      auto checkpoint =
          previousResponseCheckpointForWindow(window, p, static_cast<int>(session_.ServerSyncedWindowSize()));
      if (checkpoint && !rewound) {
        // The split is held within the window, so an index past its end gives an empty input. In a
        // window of five items, a checkpoint at index 2 resends items 2 to 4, three in all.
        const size_t split = std::min(checkpoint->index, window.size());
        session_.CaptureRecovery(
            "stateful_previous_response_rewind", model, i, stateful,
            {{"from_previous_response_id", base::Json(shortenResponseID(p))},
             {"to_previous_response_id", base::Json(shortenResponseID(checkpoint->previous_response_id))},
             {"rewind_split_index", base::Json(static_cast<int64_t>(split))},
             {"rewind_input_len", base::Json(static_cast<int64_t>(window.size() - split))}});
        responses::CreateRequest rewind = req;
        rewind.previous_response_id = checkpoint->previous_response_id;
        // The text form of the input is dropped because the rewritten request carries its input as
        // items.
        rewind.input_text.reset();
        rewind.input = ItemsJSON(window, split);
        auto again = Attempt(ctx, client, opts, onEvent, rewind, contextManagement);
        if (again) return again;
        // Reached only when the rewind failed. A later round then skips the rewind, and the full
        // replay below follows in this one.
        rewound = true;
        err = again.error();
        current = std::move(rewind);
      }
      if (!replayedInFull) {
        std::vector<std::string> input = ItemsJSON(window, 0);
        // The window normally supplies the replay, but the caller's original input wins when it
        // has more items. On equal length the window is kept.
        if (initialInput.size() > input.size()) input = initialInput;
        responses::CreateRequest full = req;
        full.previous_response_id.clear();
        full.input_text.reset();
        full.input = std::move(input);
        session_.CaptureRecovery(
            "stateful_tool_replay_full_window", model, i, stateful,
            {{"replay_input_len", base::Json(static_cast<int64_t>(full.input.size()))},
             {"previous_response_id", base::Json(shortenResponseID(p))}});
        // The chain is dropped before the replay is sent, so the session stops naming the refused
        // response even if the replay fails too.
        session_.ForgetServerConversation();
        auto again = Attempt(ctx, client, opts, onEvent, full, contextManagement);
        if (again) return again;
        err = again.error();
        current = std::move(full);
        // The request no longer refers to stored state, so later rounds cannot enter the recovery
        // again and error reports show it as stateless.
        stateful = false;
      }
      replayedInFull = true;
    }

    // This judges the latest error, which may come from a recovery send. A replay that meets a
    // rate limit therefore backs off and is tried again as rewritten.
    if (!isRateLimitError(err)) {
      if (i > 1) emitType(kStreamEventRateLimitResolved);
      session_.CaptureCallError("agent.run_streaming_with_retry.non_retryable", err, model, i, stateful, client, {},
                                {});
      auto formatted =
          formatOpenAIErrorWithRequestID(err, latestVorlanRequestIDFromHTTPClient(session_.HTTPClient().get()));
      // The plain error is returned when the formatter has nothing to give.
      return base::Fail(formatted ? *formatted : err);
    }
    lastErr = err;
    // No wait and no retry notice follow the last attempt, so five attempts make four waits.
    if (i == maxRetries) break;

    const base::Duration delay = calculateBackoff(settings_.rateLimit, i);
    StreamEvent retrying;
    retrying.Type = kStreamEventRateLimitRetrying;
    retrying.RateLimitAttempt = i;
    retrying.RateLimitMaxRetries = maxRetries;
    // Whole seconds are reported, cut down but never below 1: 20 ms shows as 1, and 2.9 s as 2.
    retrying.RateLimitDelay =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    retrying.RateLimitError = err.Message();
    emit(std::move(retrying));
    // A cancelled context ends the wait early, and its error is returned without a telemetry
    // report.
    if (auto slept = base::SleepFor(ctx, delay); !slept) {
      emitType(kStreamEventRateLimitResolved);
      return base::Fail(slept.error());
    }
  }

  emitType(kStreamEventRateLimitResolved);
  session_.CaptureCallError("agent.run_streaming_with_retry.exhausted", lastErr, model, maxRetries, stateful, client,
                            {{"retry_class", "rate_limit"}}, {{"max_retries", base::Json(maxRetries)}});
  return base::Fail(retriesExhaustedError(maxRetries, *lastErr));
}

base::Result<responses::Response> ModelAccess::Attempt(const base::Context& ctx,
                                                      const std::shared_ptr<ResponsesClient>& client,
                                                      const http::transport::RequestOptions& opts,
                                                      const StreamCallback& onEvent,
                                                      const responses::CreateRequest& request,
                                                      const std::vector<base::Json>& contextManagement) {
  if (!client) return base::Fail("no inference client for this model");
  const base::Duration limit = settings_.firstResponseTimeout;
  const bool overWebSocket = UsesWebSocket(client);
  const bool streaming = !settings_.disableStreaming;
  // Without a positive limit (the guard switched off) one try runs
  // unbounded.
  const int tries = limit > base::Duration::zero() ? kFirstResponseTries : 1;

  for (int n = 1; n <= tries; ++n) {
    // Each try has a child context, so its timer can cancel that try and leave the caller's
    // context usable for the next one.
    auto [tryCtx, cancel] = base::WithCancel(ctx);
    auto signal = std::make_shared<FirstEventSignal>();
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<base::TimerHandle> timer;
    if (limit > base::Duration::zero()) {
      // The limit grows with the try. A base of 100 ms gives 100, 200 and 300 ms, each counted
      // from the start of its own try.
      timer = ctx.GetClock()->AfterFunc(n * limit, [signal, timedOut, cancel = cancel] {
        signal->FireIfOpen([&] {
          timedOut->store(true);
          cancel();
        });
      });
    }
    // Any stream event is the first response; without a callback of the
    // caller's the events still end the wait.
    StreamCallback wrapped = [signal, &onEvent](const StreamEvent& ev) {
      // The signal closes before the caller's callback runs, so time spent in that callback cannot
      // set off the timer.
      signal->Close();
      if (onEvent) onEvent(ev);
    };

    ModelCall call;
    if (overWebSocket) {
      call = [&](const base::Context& c, const responses::CreateRequest& r) -> base::Result<responses::Response> {
        StreamActivity lastActivity(ctx.GetClock());
        auto stop = startIdleStreamWatchdog(&lastActivity, settings_.idleStreamLimit,
                                            [this] { ws_.Interrupt(); }, settings_.idleStreamTick);
        auto res = CallOverWebSocket(c, client, wrapped, contextManagement, r, &lastActivity);
        // The watchdog reads lastActivity, a local of this lambda, so it has to be stopped before
        // the lambda returns.
        stop();
        return res;
      };
    } else if (streaming) {
      call = [&](const base::Context& c, const responses::CreateRequest& r) -> base::Result<responses::Response> {
        auto stream = client->NewStreaming(c, r, opts);
        if (!stream) return base::Fail(stream.error());
        // The watchdog's close function shares ownership of the stream, so the stream stays valid
        // for as long as that function exists.
        std::shared_ptr<responses::Stream> s = std::move(*stream);
        StreamActivity lastActivity(ctx.GetClock());
        auto stop = startIdleStreamWatchdog(&lastActivity, settings_.idleStreamLimit, [s] { s->Close(); },
                                            settings_.idleStreamTick);
        ClientEventSource source(s.get());
        StreamResult read = processStream(source, wrapped, &lastActivity);
        stop();
        s->Close();
        // A read error takes precedence. A stream that ended cleanly but brought no response
        // becomes the error that the loop below tries again.
        if (read.error) return base::Fail(*read.error);
        if (!read.response) return base::Fail(kNoFinalResponse);
        return std::move(*read.response);
      };
    } else {
      call = [&](const base::Context& c, const responses::CreateRequest& r) -> base::Result<responses::Response> {
        auto res = client->New(c, r, opts);
        if (res) {
          // A plain call has no events while it runs, so the first-response limit covers the whole
          // request here. The signal closes before the reasoning is replayed.
          signal->Close();
          if (onEvent) emitReasoningEventsFromResponse(*res, onEvent);
        }
        return res;
      };
    }

    // The timer was armed once for the try, so a resend made inside this step gets no fresh limit.
    auto res = retryWithoutReasoningOnInvalidEncryptedContent(tryCtx, call, request);

    if (timer) timer->Stop();
    // Close waits for a timer callback that is already running and blocks one that has not begun,
    // so timedOut has its final value when it is read below.
    signal->Close();
    cancel();

    // A response that arrived is returned even if the timer fired at the last moment.
    if (res) return res;
    const base::Error& err = res.error();
    if (timedOut->load()) {
      if (n < tries) continue;
      // The message names the last try's limit and not the total waited: a base of 100 ms reads
      // 300ms after 3 attempts.
      return base::Fail(base::Error::Wrapped(
          fmt::format("no response data received within {} after {} attempts: {}",
                      base::FormatDuration(n * limit), kFirstResponseTries, err.Message()),
          err));
    }
    if (!err.Is(kNoFinalResponse)) {
      // When the caller's own context has ended, its error is reported in place of whatever the
      // transport made of the cancellation.
      if (auto done = ctx.Err()) return base::Fail(*done);
      return base::Fail(err);
    }
    // The next try starts at once, with no backoff.
    if (n < tries) continue;
    if (overWebSocket) return base::Fail("websocket stream completed without final response payload");
    return base::Fail(kNoFinalResponse);
  }
  return base::Fail(kNoFinalResponse);
}

}  // namespace vorlan::agent
