/*
 * Records an agent run as a JSON document that is brought up to date as steps come in.
 * NewTrajectoryRecorder makes the folder and writes the header; the Record methods then queue a
 * step in pending and call writeSnapshotLocked, AttachObservations completes the newest agent
 * step, and Close adds the totals. The fields around the steps stay in memory, while a step leaves
 * pending once it is on disk and a newer one follows. Recording, attaching and closing hold mu
 * throughout the write. Write errors during the run are logged; NewTrajectoryRecorder and Close
 * return theirs.
 */
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "agent/window/window_items.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/twin_file.h"
#include "base/utf8.h"
#include "llog/llog.h"
#include "trajectory/extras.h"
#include "trajectory/json_form.h"
#include "trajectory/trajectory.h"
#include "trajectorypb/trajectory.pb.h"

namespace vorlan::trajectory {
namespace {

namespace pb = google::protobuf;
using base::Json;

constexpr uint32_t kTrajectoryDirMode = 0700;
constexpr uint32_t kTrajectoryFileMode = 0600;

// Floored to whole seconds, so the stamp carries no fraction.
std::string nowStamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return base::FormatRFC3339(now, true);
}

bool fillValue(const Json& v, pb::Value& out);

// Stops at the first key or value a Struct cannot hold and leaves out partly filled, so a caller
// must drop it then, as toStruct does.
bool fillStruct(const Json& object, pb::Struct& out) {
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    if (!base::ValidUTF8(key)) return false;
    if (!fillValue(value, (*out.mutable_fields())[key])) return false;
  }
  return true;
}

// Recurses with fillStruct through nested lists and objects, so one bad value deep inside fails
// the whole map.
bool fillValue(const Json& v, pb::Value& out) {
  switch (v.type()) {
    case Json::value_t::null:
      out.set_null_value(pb::NULL_VALUE);
      return true;
    case Json::value_t::boolean:
      out.set_bool_value(v.get<bool>());
      return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // A Struct keeps its numbers as doubles, so an integer past 2^53 may be rounded:
      // 9007199254740993 becomes 9007199254740992.
      const double d = v.get<double>();
      // JSON has no number for NaN or infinity, so a Value must not hold one.
      if (!std::isfinite(d)) return false;
      out.set_number_value(d);
      return true;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!base::ValidUTF8(s)) return false;
      out.set_string_value(s);
      return true;
    }
    case Json::value_t::array: {
      // Taken before the loop, so that an empty array still becomes an empty list and not an unset
      // value.
      auto* list = out.mutable_list_value();
      for (const Json& e : v) {
        if (!fillValue(e, *list->add_values())) return false;
      }
      return true;
    }
    case Json::value_t::object:
      return fillStruct(v, *out.mutable_struct_value());
    default:
      return false;
  }
}

// The map as a Struct; nullopt when it holds what a Struct cannot.
std::optional<pb::Struct> toStruct(const Json& object) {
  pb::Struct s;
  if (!fillStruct(object, s)) return std::nullopt;
  return s;
}

// A failed write is only logged, so the run goes on; the step stays in pending for the next write.
void stepWriteFailed(std::string_view after, const base::Error& err) {
  llog::Infof("trajectory: incremental write failed after {}: {}", after, err.Message());
}

class RecorderFactory final : public agent::TrajectoryRecorderFactory {
 public:
  base::Result<std::shared_ptr<agent::TrajectoryRecorder>> NewTrajectoryRecorder(
      const std::string& folder, const std::string& session_id, const std::string& agent_name,
      const std::string& version, const std::string& model) override {
    // The namespace is needed: inside this class the bare name finds the member function, not the
    // free one.
    auto r = trajectory::NewTrajectoryRecorder(folder, session_id, agent_name, version, model);
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<agent::TrajectoryRecorder>(std::move(*r));
  }
};

}  // namespace

TrajectoryRecorder::TrajectoryRecorder(std::string dir)
    : dir(std::move(dir)), trajectory(std::make_unique<trajectorypb::ATIFTrajectory>()) {}

// Totals are not worked out here; they reach the file through Close alone.
TrajectoryRecorder::~TrajectoryRecorder() = default;

namespace {

// The array of steps in the document's text: it opens on a line of its own
// at depth one, and each step opens with "{" at depth two. Strings hold no
// raw line feed, so these lines are found by their indent alone.
constexpr std::string_view kStepsOpen = "\n  \"steps\": [\n";
constexpr std::string_view kStepsClose = "\n  ]";
// Starts with the comma, so that a cut at its position leaves the comma to the write that adds the
// next step.
constexpr std::string_view kNextStep = ",\n    {\n";

// A count is added only when the field is present. sawCached stays set after one step with a
// cached count, which lets Close leave that total out when no step had one.
void addTotals(const trajectorypb::ATIFStep& step, TrajectoryTotals& t) {
  if (!step.has_metrics()) return;
  const auto& m = step.metrics();
  if (m.has_prompt_tokens()) t.prompt += m.prompt_tokens();
  if (m.has_completion_tokens()) t.completion += m.completion_tokens();
  if (m.has_cached_tokens()) t.cached += m.cached_tokens(), t.sawCached = true;
}

}  // namespace

std::string TrajectoryRecorder::Path() const { return base::PathJoin({dir, kTrajectoryFile}); }

base::Result<std::shared_ptr<TrajectoryRecorder>> NewTrajectoryRecorder(const std::string& dir,
                                                                        const std::string& sessionID,
                                                                        const std::string& agentName,
                                                                        const std::string& agentVersion,
                                                                        const std::string& modelName) {
  if (auto made = base::MkdirAll(dir, kTrajectoryDirMode); !made) {
    return base::Fail(base::Error("create trajectory dir", made.error()));
  }
  std::shared_ptr<TrajectoryRecorder> r(new TrajectoryRecorder(dir));
  r->trajectory->set_schema_version(std::string(kSchemaVersion));
  r->trajectory->set_session_id(sessionID);
  auto* agent = r->trajectory->mutable_agent();
  agent->set_name(agentName);
  agent->set_version(agentVersion);
  agent->set_model_name(modelName);
  // No lock is needed, as nobody else has r yet. With no steps pending, committedEnd stays 0, so
  // the first step's write puts down the whole text again.
  if (auto w = r->writeSnapshotLocked(); !w) return base::Fail(w.error());
  return r;
}

void TrajectoryRecorder::SetRedaction(std::function<std::string(std::string_view)> r) {
  std::lock_guard lock(mu);
  redact = std::move(r);
  // Asks the next write to pass the part already on disk through the redaction too.
  redactWritten = redact != nullptr;
}

// The file is written as it goes: the header and every step but the newest
// stay on disk only (committedEnd marks where they end), and each write
// puts the newest steps and the closing text after them, so a step costs
// its own size however long the run. The newest step stays in memory, as
// its observations come after it; so do steps whose write failed, until a
// write takes them.
base::Result<void> TrajectoryRecorder::writeSnapshotLocked() {
  // Works on a copy, because the steps belong to pending and trajectory keeps only the fields
  // around them.
  trajectorypb::ATIFTrajectory doc = *trajectory;
  for (const auto& step : pending) *doc.add_steps() = step;
  auto marshalled = marshalTrajectoryJSON(doc);
  if (!marshalled) return base::Fail(base::Error("marshal trajectory", marshalled.error()));
  // Redaction comes before the search for the steps, because the offsets below must be those of
  // the text that is written. It has to leave the marker lines intact, or the steps are not found.
  const std::string text = redact ? redact(*marshalled) : std::move(*marshalled);
  size_t open = std::string::npos, close = std::string::npos;
  if (!pending.empty()) {
    open = text.find(kStepsOpen);
    if (open != std::string::npos) open += kStepsOpen.size(), close = text.find(kStepsClose, open);
    if (close == std::string::npos) return base::Fail("marshal trajectory: the text has no steps array");
  }

  const std::string path = Path();
  if (!file) file = std::make_unique<base::TwinFile>(path, kTrajectoryFileMode);
  if (committedEnd > 0 && file->Intact() < committedEnd) {
    // Someone removed or replaced the file: what was written of it is gone.
    if (committedSteps > 0) llog::Infof("trajectory: {} was replaced; its first {} steps are lost", path, committedSteps);
    committedEnd = 0;
    committedSteps = 0;
  }
  // From committedEnd on: the whole text when nothing of it is on disk yet.
  int64_t keep = committedEnd;
  std::string joined;
  if (redactWritten && committedEnd > 0) {
    // A redaction set after steps were written covers them too.
    auto prefix = file->ReadStart(committedEnd);
    if (!prefix) return base::Fail(base::Error("write trajectory", prefix.error()));
    joined = redact(*prefix);
    keep = 0;
  }
  // Where the new part begins in the file: after the bytes that stay, or after the redacted
  // prefix, whose length may differ from committedEnd.
  const int64_t offset = static_cast<int64_t>(joined.size()) + keep;
  std::string_view region = text;
  if (offset > 0) {
    // The committed part ends before the comma, so a comma is needed here once a step precedes.
    if (committedSteps > 0) joined += ",\n";
    joined.append(text, open);
    region = joined;
  }
  if (auto w = file->Write(keep, region); !w) return base::Fail(base::Error("write trajectory", w.error()));
  redactWritten = false;
  if (offset > 0) committedEnd = offset;
  if (pending.empty()) return base::Ok();

  // All but the newest step are on disk now.
  int64_t stepsAt = offset == 0 ? static_cast<int64_t>(open) : offset + (committedSteps > 0 ? 2 : 0);
  if (offset == 0) committedEnd = stepsAt;
  if (pending.size() > 1) {
    const std::string_view steps = std::string_view(text).substr(open, close - open);
    const size_t newest = steps.rfind(kNextStep);
    if (newest == std::string_view::npos) return base::Fail("marshal trajectory: the steps cannot be told apart");
    // For example, if the first of two pending steps starts at byte 200 and the comma after it
    // lies 150 bytes further on, committedEnd becomes 350. The next write puts its comma and line
    // feed at 350 and 351, and its first step starts at 352.
    committedEnd = stepsAt + static_cast<int64_t>(newest);
    // Counted now, while these steps are still in memory; the newest is left to a later write or
    // to Close.
    for (size_t i = 0; i + 1 < pending.size(); ++i) addTotals(pending[i], totals);
    committedSteps += static_cast<int64_t>(pending.size() - 1);
    pending.erase(pending.begin(), pending.end() - 1);
  }
  return base::Ok();
}

void TrajectoryRecorder::RecordUserStep(const std::string& message) {
  std::lock_guard lock(mu);
  auto* step = &pending.emplace_back();
  step->set_step_id(nextStepID++);
  step->set_timestamp(nowStamp());
  step->set_source("user");
  step->set_message(message);
  if (auto w = writeSnapshotLocked(); !w) stepWriteFailed("user step", w.error());
}

void TrajectoryRecorder::RecordAgentStep(const responses::Response* response, const std::vector<ToolCall>& calls,
                                         const std::string& model, const std::string& reasoning) {
  // Returns before an id is taken, so a missing response leaves no gap in the numbering.
  if (response == nullptr) return;
  std::lock_guard lock(mu);
  trajectorypb::ATIFStep step;
  step.set_step_id(nextStepID++);
  step.set_timestamp(nowStamp());
  step.set_source("agent");
  step.set_model_name(model);
  step.set_reasoning_content(reasoning);
  step.set_message(response->OutputTextOfEveryItem());

  for (const ToolCall& call : calls) {
    auto* tc = step.add_tool_calls();
    tc->set_tool_call_id(call.CallID);
    tc->set_function_name(call.FunctionName);
    if (call.Arguments.is_object() && !call.Arguments.empty()) {
      // Arguments that a Struct cannot hold are left out, and the call is kept without them.
      if (auto args = toStruct(call.Arguments)) *tc->mutable_arguments() = std::move(*args);
    }
  }

  trajectorypb::ATIFMetrics metrics;
  bool anyMetric = false;
  Json extra = Json::object();
  if (response->usage) {
    const responses::Usage& u = *response->usage;
    // Zero counts stay unset: the field has explicit presence, so a stored 0 would be written out.
    if (u.input_tokens > 0) metrics.set_prompt_tokens(u.input_tokens), anyMetric = true;
    if (u.output_tokens > 0) metrics.set_completion_tokens(u.output_tokens), anyMetric = true;
    if (u.reasoning_tokens > 0) extra["reasoning_tokens"] = u.reasoning_tokens;
  }
  if (!response->raw.empty()) {
    vllmExtras x = extractVLLMExtras(response->raw);
    if (!x.PromptTokenIDs.empty()) {
      metrics.mutable_prompt_token_ids()->Add(x.PromptTokenIDs.begin(), x.PromptTokenIDs.end());
      anyMetric = true;
    }
    if (!x.CompletionTokenIDs.empty()) {
      metrics.mutable_completion_token_ids()->Add(x.CompletionTokenIDs.begin(), x.CompletionTokenIDs.end());
      anyMetric = true;
    }
    if (!x.Logprobs.empty()) {
      metrics.mutable_logprobs()->Add(x.Logprobs.begin(), x.Logprobs.end());
      anyMetric = true;
    }
    if (!x.PromptLogprobs.empty()) extra["prompt_logprobs"] = x.PromptLogprobs;
    if (x.CachedTokens > 0) metrics.set_cached_tokens(x.CachedTokens), anyMetric = true;
    if (!x.MaskIDs.empty()) {
      // Narrowed to 32 bits, keeping the low ones: 4294967297 becomes 1.
      for (int64_t id : x.MaskIDs) metrics.add_mask_ids(static_cast<int32_t>(id));
      anyMetric = true;
    }
    if (!x.FullTokenIDs.empty()) {
      metrics.mutable_full_token_ids()->Add(x.FullTokenIDs.begin(), x.FullTokenIDs.end());
      anyMetric = true;
    }
    if (x.Sources.is_object() && !x.Sources.empty()) {
      // The comma operator keeps both assignments under the if, so a source object that cannot be
      // converted sets neither.
      if (auto sources = toStruct(x.Sources)) *metrics.mutable_sources() = std::move(*sources), anyMetric = true;
    }
  }
  if (!extra.empty()) {
    if (auto s = toStruct(extra)) *metrics.mutable_extra() = std::move(*s), anyMetric = true;
  }
  if (anyMetric) *step.mutable_metrics() = std::move(metrics);

  pending.push_back(std::move(step));
  if (auto w = writeSnapshotLocked(); !w) stepWriteFailed("agent step", w.error());
}

void TrajectoryRecorder::AttachObservations(const std::vector<agent::WindowItem>& items) {
  std::lock_guard lock(mu);
  if (pending.empty()) return;
  trajectorypb::ATIFStep* last = &pending.back();
  // Only the newest step is considered, and it must be an agent step with tool calls; outputs that
  // arrive after a user step are dropped.
  if (last->source() != "agent" || last->tool_calls_size() == 0) return;

  trajectorypb::ATIFObservation observation;
  for (const agent::WindowItem& item : items) {
    if (item.Type() != "function_call_output") continue;
    auto* result = observation.add_results();
    result->set_source_call_id(item.CallID());
    if (auto object = item.Object(); object) {
      auto it = object->find("output");
      // An output that is not a string, such as a list of parts, leaves a result with its call id
      // alone.
      if (it != object->end() && it->is_string()) result->set_content(it->get<std::string>());
    }
  }
  // Without results nothing is written, and an earlier observation stays as it was.
  if (observation.results_size() == 0) return;
  *last->mutable_observation() = std::move(observation);
  if (auto w = writeSnapshotLocked(); !w) stepWriteFailed("observations", w.error());
}

base::Result<void> TrajectoryRecorder::Close() {
  std::lock_guard lock(mu);
  // Sums into a copy, so that a second Close does not count the pending steps twice.
  TrajectoryTotals sum = totals;
  for (const auto& step : pending) addTotals(step, sum);
  trajectorypb::ATIFFinalMetrics metrics;
  metrics.set_total_prompt_tokens(sum.prompt);
  metrics.set_total_completion_tokens(sum.completion);
  metrics.set_total_steps(committedSteps + static_cast<int64_t>(pending.size()));
  if (sum.sawCached) metrics.set_total_cached_tokens(sum.cached);
  *trajectory->mutable_final_metrics() = std::move(metrics);
  auto written = writeSnapshotLocked();
  if (file) file->DropSpare();
  return written;
}

std::shared_ptr<agent::TrajectoryRecorderFactory> NewRecorderFactory() { return std::make_shared<RecorderFactory>(); }

}  // namespace vorlan::trajectory
