// Resilient mode: fallback models after the primary model's retries fail,
// then an outage wait on the primary before giving up.
#include "agent/resilience.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/compaction/compaction.h"
#include "agent/compaction/compaction_entry.h"
#include "agent/window/compaction_split.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "llog/llog.h"
#include "telemetry/sentry/sentry.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

namespace {

// The tokenizer may be null. The estimate then gets no counter and falls back to its own measure.
// The counter lives on this stack frame, which is long enough because it is used only during the
// call.
int64_t EstimateWindow(const Window& window, const tokenizer::Tokenizer* t) {
  if (t == nullptr) return estimateTokens(window, nullptr);
  TokenizerCounter counter(*t);
  return estimateTokens(window, &counter);
}

int64_t WholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// d to the nearest second, halves away from zero.
base::Duration RoundToSecond(base::Duration d) {
  // The remainder is made positive first, so one comparison serves both signs. 32m30.5s leaves r =
  // 0.5s; r + r is not below a second, so it becomes 32m31s. For -1.5s, down is -1s and the half
  // moves it away from zero to -2s.
  const auto second = std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1));
  auto r = d % second;
  if (r < base::Duration::zero()) r = -r;
  auto down = d < base::Duration::zero() ? d + r : d - r;
  if (r + r < second) return down;
  return d < base::Duration::zero() ? down - second : down + second;
}

std::string Joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  // The separator goes before each item except the first, so an empty list gives "" and a single
  // item stands alone.
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> fallbackModelsForModel(std::string_view model) {
  // Trimming and lower-casing come first so that "  Claude-Sonnet-4-6 " still matches the "claude"
  // prefix. Each branch names models outside the family that has just failed.
  const std::string m = base::ToLowerASCII(base::TrimSpace(model));
  if (m.starts_with("claude")) return {"gpt-5.3-codex", "gemini-3.1-pro"};
  if (m.starts_with("gemini")) return {"gpt-5.3-codex", "claude-sonnet-4-6-1m"};
  // The hyphen is part of the match: "copilot-gpt-5" is caught here, while a bare "copilot" falls
  // through to the default pair, as does an empty id.
  if (m.starts_with("copilot-")) return {"gpt-5.3-codex", "claude-sonnet-4-6"};
  return {"claude-sonnet-4-6-1m", "gemini-3.1-pro"};
}

std::string truncateErrorForEvent(const base::Error& err) {
  const std::string& text = err.Message();
  // A text of exactly 200 bytes is returned whole. Past this check the text has at least 201
  // bytes, so reading text[cut] at 200 below is in range.
  if (text.size() <= kMaxEventErrorBytes) return text;
  // Never split a multi-byte character: back off over continuation bytes.
  size_t cut = kMaxEventErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The "..." comes on top of the limit, so a cut text can reach 203 bytes. With 199 ASCII bytes
  // and then a two-byte character, byte 200 is a continuation byte, cut backs off to 199 and the
  // whole character is dropped.
  return text.substr(0, cut) + "...";
}

std::string truncateErrorForEvent(const std::optional<base::Error>& err) {
  return err ? truncateErrorForEvent(*err) : std::string();
}

std::optional<Window> ResilientCalls::fallbackCandidateWindow(const base::Context& ctx,
                                                              const std::string& fallbackModel, int64_t estimated,
                                                              int64_t contextWindow, bool* compacted) {
  *compacted = false;
  // The session's window is only read here. A compacted copy goes back to Call, which installs it
  // once the fallback model has answered.
  const Window& window = host_.window;
  SessionPersistence& persistence = host_.persistence;
  // Multiplying before dividing keeps the integer arithmetic exact for round sizes. With a
  // 200,000-token model the limit is 180,000: an estimate of 180,000 is returned as it is, and
  // 180,001 goes on to compaction.
  if (estimated <= contextWindow * 90 / 100) return window;

  // A compaction has three outcomes: err set, out set, or neither when it ran but changed nothing.
  // The last two checks of the method rely on out staying empty in both unsuccessful cases.
  std::optional<base::Error> err;
  std::optional<Window> out;
  if (persistence.UsesResponsesCompactEndpoint()) {
    auto result = persistence.CompactWithOpenAIResponsesAPI(ctx, window);
    if (!result) {
      err = result.error();
    } else if (result->compacted) {
      out = std::move(result->window);
    }
  } else {
    // The target lies below the 90 % trigger, so a window that reaches it has room to spare:
    // 160,000 against 180,000 for a 200,000-token model.
    const int64_t target = contextWindow * 80 / 100;
    LocalCompactionResult local = persistence.CompactWindowLocallyUntilStable(
        ctx, window, target, 0,
        persistence.CompactionCallback(target, 0, 0, host_.models.TagOptions({kCompactionFeatureTag})), 0);
    if (local.err) {
      err = local.err;
    } else if (local.compacted) {
      out = std::move(local.window);
    }
  }
  if (err) {
    llog::Print(fmt::format("[resilience] emergency compaction failed for fallback model {}: {}", fallbackModel,
                            err->Message()));
  }
  // An uncompacted window is still too large for the model: treat it as a
  // failed compaction.
  if (!out) {
    llog::Print(
        fmt::format("[resilience] skipping fallback model {}: window ({} tokens) exceeds context "
                    "window ({}) and compaction "
                    "failed",
                    fallbackModel, estimated, contextWindow));
    return std::nullopt;
  }
  *compacted = true;
  return out;
}

base::Result<responses::Response> ResilientCalls::Call(const base::Context& ctx, const std::string& model,
                                                       const http::transport::RequestOptions& opts,
                                                       const std::function<void(const StreamEvent&)>& onEvent,
                                                       const responses::CreateRequest& request,
                                                       bool usedPreviousResponseID,
                                                       const std::vector<base::Json>& contextManagement) {
  ModelAccess& models = host_.models;
  const ResilienceConfig& config = host_.config;
  // onEvent may be empty, so this method's own events go through this wrapper instead of calling
  // it directly.
  auto emit = [&](const StreamEvent& ev) {
    if (onEvent) onEvent(ev);
  };

  auto first = models.Call(ctx, model, opts, onEvent, request, usedPreviousResponseID, contextManagement);
  if (first) return first;
  // The primary's error is copied because it is needed twice more: in the first fallback event
  // and, after a failed outage wait, as the cause wrapped by the final error.
  const base::Error primaryErr = first.error();
  if (!host_.resilientMode || ctx.Err()) return first;

  // This event carries the failed model and its error. The later events of the same type carry
  // only the model being tried, and that is how a reader tells them apart.
  StreamEvent from = typedEvent(kStreamEventModelFallback);
  from.FallbackFromModel = model;
  from.FallbackError = truncateErrorForEvent(primaryErr);
  emit(from);

  // A configured list replaces the built-in one entirely; the two are not merged.
  const std::vector<std::string> fallbacks =
      config.FallbackModels.empty() ? fallbackModelsForModel(model) : config.FallbackModels;
  for (const std::string& f : fallbacks) {
    // The primary has just failed, so it is skipped if the list names it. Once ctx has ended, the
    // remaining fallbacks are passed over too, and the wait loop, if entered, returns the
    // context's error.
    if (f == model || ctx.Err()) continue;
    const auto w = static_cast<int64_t>(tokenizer::GetContextWindowSize(f));
    const int64_t e = EstimateWindow(host_.window, host_.tokenizer.get());
    bool compacted = false;
    std::optional<Window> candidate = fallbackCandidateWindow(ctx, f, e, w, &compacted);
    // A fallback whose window could not be made to fit is passed over before its event is sent, so
    // listeners hear only of models that are really called.
    if (!candidate) continue;

    StreamEvent to = typedEvent(kStreamEventModelFallback);
    to.FallbackToModel = f;
    emit(to);

    // The copy keeps the other request settings, such as the instructions. The model, the response
    // chain and the input are replaced, because the fallback gets the full window instead of a
    // delta on top of an earlier response.
    responses::CreateRequest fallbackRequest = request;
    std::string provider = config::ProviderModelIDForAlias(f);
    // A model without a provider mapping is sent under its own name.
    fallbackRequest.model = provider.empty() ? f : provider;
    fallbackRequest.previous_response_id.clear();
    fallbackRequest.input.clear();
    fallbackRequest.input.reserve(candidate->size());
    for (const auto& item : *candidate) fallbackRequest.input.push_back(item.JSON());
    auto resp = models.Call(ctx, f, opts, onEvent, fallbackRequest, false, contextManagement);
    if (!resp) continue;
    // The session changes only after the fallback has answered, so a failed attempt leaves the
    // full window for the next model. The snapshot must come before the assignments, since they
    // overwrite the window, response id and turn count it is meant to record.
    if (compacted) {
      // The saved session keeps the history the summary replaces.
      host_.persistence.EmitCompactionSnapshot(host_.turns, host_.previousResponseID);
      host_.window = std::move(*candidate);
      host_.previousResponseID.clear();
      host_.serverSyncedWindowSize = 0;
      host_.turns = 0;
    }
    emit(typedEvent(kStreamEventOutageRecovered));
    return resp;
  }

  // Time is read from the context's clock, so the elapsed time and the sleep follow the same
  // clock, including a fake one.
  const auto& clock = ctx.GetClock();
  const base::TimePoint start = clock->Now();
  base::Duration interval = config.OutageRetryInterval;
  // The limit is checked before a wait, not during it, so the total can overrun. With a 30-minute
  // limit, a 300s wait that starts at 1650s still runs and ends at 1950s.
  while (clock->Now() - start < config.MaxOutageWaitTime) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    StreamEvent waiting = typedEvent(kStreamEventOutageWaiting);
    waiting.OutageWaitSeconds = WholeSeconds(interval);
    waiting.OutageElapsed = WholeSeconds(clock->Now() - start);
    // The event goes out before the sleep and announces the coming wait together with the time
    // already spent.
    emit(waiting);
    if (auto slept = base::SleepFor(ctx, interval); !slept) return std::unexpected(slept.error());
    auto resp = models.Call(ctx, model, opts, onEvent, request, usedPreviousResponseID, contextManagement);
    // The interval doubles after each retry up to the cap: 30s, 60s, 120s, 240s, then 300s from
    // there on when the cap is 300s.
    interval = std::min(config.MaxOutageRetryInterval, 2 * interval);
    if (resp) {
      emit(typedEvent(kStreamEventOutageRecovered));
      return resp;
    }
  }

  const base::Duration waited = RoundToSecond(clock->Now() - start);
  // The text quotes the primary's error, not that of the last retry or of a fallback, and the
  // wrapping keeps it reachable as the cause.
  base::Error exhausted =
      base::Error::Wrapped(fmt::format("all models exhausted after {} outage wait: primary error: {}",
                                       base::FormatDuration(waited), primaryErr.Message()),
                           primaryErr);
  telemetry::sentry::CaptureErrorWithOptions(
      "agent.resilient_run.exhausted", exhausted,
      {{"model", base::TrimSpace(model)}, {"used_previous_response_id", usedPreviousResponseID ? "true" : "false"}},
      {{"fallback_models", Joined(fallbacks, ",")},
       {"outage_wait", base::FormatDuration(waited)},
       {"max_outage_wait", base::FormatDuration(config.MaxOutageWaitTime)}},
      {});
  return std::unexpected(exhausted);
}

}  // namespace vorlan::agent
