/*
 * Turns a saved conversation window into the items a thread's timeline shows, then adds what the
 * window does not say outright. windowPayloadToTimeline parses a window item once, measures its
 * text, lets ProbeItem take the fields out and makes at most one timeline item of it. The from
 * list runs parallel to the items and holds their window indexes, so a pass that inserts items, as
 * placePlanMoments does, has to extend both. attachCheckpoints inserts nothing: it divides the
 * list into runs and writes checkpoint data onto an item of the run it picks.
 */
#include "desktop/records/timeline.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>

#include "agent/attached_files.h"
#include "agent/window/window_items.h"
#include "base/gostr.h"
#include "desktop/records/reasoning.h"
#include "desktop/records/record_fields_desktop.h"
#include "tools/planning/planning.h"

namespace vorlan::desktop::app {

VORLAN_DESKTOP_FIELDS(ThreadTimelineItem) {
  f("id", v.ID);
  f("kind", v.Kind);
  f("role", v.Role, Field::kOmitEmpty);
  f("text", v.Text, Field::kOmitEmpty);
  f("plan_content", v.PlanContent, Field::kOmitEmpty);
  f("plan_file", v.PlanFile, Field::kOmitEmpty);
  f("tool_name", v.ToolName, Field::kOmitEmpty);
  f("tool_call_id", v.ToolCallID, Field::kOmitEmpty);
  f("arguments", v.Arguments, Field::kOmitEmpty);
  f("timestamp", v.Timestamp, Field::kOmitEmpty);
  f("tool_block_summary", v.ToolBlockSummary, Field::kOmitEmpty);
  f("context_tokens", v.ContextTokens, Field::kOmitEmpty);
  f("checkpoint_id", v.CheckpointID, Field::kOmitEmpty);
  f("checkpoint_files", v.CheckpointFiles, Field::kOmitEmpty);
  f("checkpoint_lines_added", v.CheckpointLinesAdded, Field::kOmitEmpty);
  f("checkpoint_lines_removed", v.CheckpointLinesRemoved, Field::kOmitEmpty);
  f("checkpoint_reverted", v.CheckpointReverted, Field::kOmitEmpty);
  f("checkpoint_kept_aside", v.CheckpointKeptAside, Field::kOmitEmpty);
  f("checkpoint_ignored", v.CheckpointIgnored, Field::kOmitEmpty);
  f("checkpoint_not_kept", v.CheckpointNotKept, Field::kOmitEmpty);
  f("unrestored", v.Unrestored, Field::kOmitEmpty);
  f("merged", v.Merged, Field::kOmitEmpty);
  f("attached_files", v.AttachedFiles, Field::kOmitEmpty);
  f("mode", v.Mode, Field::kOmitEmpty);
  f("queued", v.Queued, Field::kOmitEmpty);
}
VORLAN_DESKTOP_CODEC(ThreadTimelineItem)

namespace {

// The fields of one window item the conversion reads.
struct windowItemProbe {
  std::string ID, Type, Role, Name, CallID, Arguments, Input;
  base::Json Content, Output, Summary;  // null when absent
  std::map<std::string, std::string> Metadata;
};

// False means a value of the wrong type. A missing or null key is fine and leaves *out as it was.
bool ProbeString(const base::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// obj: the item parsed (taken apart here).
std::optional<windowItemProbe> ProbeItem(const agent::WindowItem& item, base::Result<base::Json>& obj) {
  if (item.JSON().empty()) return std::nullopt;
  if (!obj || !obj->is_object()) return std::nullopt;
  windowItemProbe p;
  const std::pair<const char*, std::string*> strings[] = {
      {"id", &p.ID},         {"type", &p.Type},         {"role", &p.Role}, {"name", &p.Name},
      {"call_id", &p.CallID}, {"arguments", &p.Arguments}, {"input", &p.Input},
  };
  // One field of the wrong type rejects the whole item, and the caller then shows nothing for it.
  for (const auto& [key, field] : strings) {
    if (!ProbeString(*obj, key, field)) return std::nullopt;
  }
  // These values are moved out, not copied, so obj must not be read for them after this call.
  if (auto it = obj->find("content"); it != obj->end()) p.Content = std::move(*it);
  if (auto it = obj->find("output"); it != obj->end()) p.Output = std::move(*it);
  if (auto it = obj->find("summary"); it != obj->end()) p.Summary = std::move(*it);
  if (auto it = obj->find("metadata"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto m = it->begin(); m != it->end(); ++m) {
      // A null metadata value counts as absent, while a number or a list rejects the item.
      if (m.value().is_null()) continue;
      if (!m.value().is_string()) return std::nullopt;
      p.Metadata[m.key()] = m.value().get<std::string>();
    }
  }
  return p;
}

bool IsShownPartType(const std::string& t) {
  // A part with no type counts as text; a part of a type not listed here is left out even if it
  // has a text.
  return t.empty() || t == "text" || t == "input_text" || t == "output_text" || t == "reasoning_text";
}

// parseContentText over an already parsed value.
std::string ContentText(const base::Json& content) {
  if (content.is_null()) return "";
  // A plain string comes back untrimmed, unlike the results below, so callers trim the result
  // themselves.
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      std::string type, text;
      if (auto t = part.find("type"); t != part.end() && t->is_string()) type = t->get<std::string>();
      if (auto t = part.find("text"); t != part.end() && t->is_string()) text = base::TrimSpace(t->get<std::string>());
      // Parts are tested after trimming and before the newline is added, so the texts "a", " " and
      // "b" give "a", one line break and "b", with no blank line between.
      if (text.empty() || !IsShownPartType(type)) continue;
      if (!out.empty()) out += '\n';
      out += text;
    }
    return base::TrimSpace(out);
  }
  if (content.is_object()) {
    if (auto t = content.find("text"); t != content.end() && t->is_string()) {
      return base::TrimSpace(t->get<std::string>());
    }
  }
  return "";
}

}  // namespace

std::string classifyCompactionArtifact(std::string_view text) {
  // The marker has to open the trimmed text; a message that quotes it further on is an ordinary
  // message and gives an empty string.
  const std::string t = base::TrimSpace(text);
  if (t.starts_with("[Context Compaction Notice]")) return "notice";
  if (t.starts_with("[COMPACTION_SUMMARY_INTERNAL]")) return "summary";
  return "";
}

bool isCompactionAssistantPlaceholder(std::string_view text) {
  // This tests a prefix, so an ordinary answer can match too. windowPayloadToTimeline therefore
  // asks it just for the next item it examines after a compaction notice.
  return base::TrimSpace(text).starts_with("Understood.");
}

std::vector<ThreadTimelineItem> windowPayloadToTimeline(const agent::WindowSavePayload* payload, int count) {
  return windowPayloadToTimeline(payload, count, nullptr);
}

// Both from and text_len may be null. When given, they are reset before the early return, so an
// absent or empty payload leaves an empty list and 0 rather than old values.
std::vector<ThreadTimelineItem> windowPayloadToTimeline(const agent::WindowSavePayload* payload, int count,
                                                        std::vector<size_t>* from, int64_t* text_len) {
  std::vector<ThreadTimelineItem> out;
  if (from) from->clear();
  if (text_len) *text_len = 0;
  if (!payload || payload->Window.empty()) return out;
  // Each item made is noted with the window index it came from.
  auto push = [&](ThreadTimelineItem item, size_t i) {
    out.push_back(std::move(item));
    if (from) from->push_back(i);
  };
  auto pop = [&] {
    out.pop_back();
    if (from) from->pop_back();
  };
  const auto& window = payload->Window;
  size_t first = 0;
  // count limits window items, not timeline items, so fewer than count may come out. Zero, a
  // negative count or one not below the window's size takes the whole window.
  if (count > 0 && static_cast<size_t>(count) < window.size()) first = window.size() - count;
  if (text_len) {
    // The items cut off by count are still measured, so text_len covers the whole window.
    for (size_t i = 0; i < first; ++i) *text_len += estimateItemTextLen(window[i]);
  }
  // skip_placeholder: the next item may be the stock reply to a notice. marker_pending: the last
  // item pushed is a compaction marker. notice_seen: a notice already made the marker for the
  // summary to come. A notice, "Understood." and a summary thus give one marker: the notice pushes
  // it, the reply is skipped and the summary finds notice_seen set.
  bool skip_placeholder = false, marker_pending = false, notice_seen = false;
  for (size_t i = first; i < window.size(); ++i) {
    // One parse of the item serves the estimate and the conversion.
    auto obj = window[i].JSON().empty() ? base::Result<base::Json>(base::Fail("empty window item")) : window[i].Object();
    // This has to run before ProbeItem, which moves content and output out of obj; afterwards the
    // estimate would miss them.
    if (text_len) *text_len += estimateItemTextLen(window[i], obj);
    auto probe = ProbeItem(window[i], obj);
    if (!probe) continue;
    // A hidden item has already been measured above, and it leaves the compaction flags as they
    // are.
    if (auto it = probe->Metadata.find("vorlan:display");
        it != probe->Metadata.end() && base::ToLowerASCII(base::TrimSpace(it->second)) == "none") {
      continue;
    }
    std::string id = base::TrimSpace(probe->ID);
    // i counts from the start of the whole window, so the made-up id does not depend on count:
    // with 10 items and a count of 3 the first is history-7.
    if (id.empty()) id = fmt::format("history-{}", i);
    const std::string text = base::TrimSpace(ContentText(probe->Content));
    const std::string type = base::TrimSpace(probe->Type);
    if (type == "compaction") {
      // Takes back a marker that stands directly before this item, through pop so that from loses
      // its entry too. If another item was pushed since, marker_pending is false and the marker
      // stays.
      if (marker_pending && !out.empty() && out.back().Kind == "compaction") pop();
      skip_placeholder = marker_pending = notice_seen = false;
      continue;
    }
    const std::string role = base::TrimSpace(probe->Role);
    if (skip_placeholder) {
      // Cleared before the test, so one item at most is checked as the reply to a notice.
      skip_placeholder = false;
      if (base::ToLowerASCII(role) == "assistant" && isCompactionAssistantPlaceholder(text)) continue;
    }
    ThreadTimelineItem item;
    item.ID = id;
    if (type == "reasoning") {
      auto r = reasoningTimelineItem(probe->Summary, probe->Content);
      item.Kind = "reasoning";
      item.Role = "assistant";
      item.Text = r.preview;
      // Reasoning has no call arguments, so the Arguments field carries its JSON payload while
      // Text holds the preview.
      item.Arguments = r.payloadJSON;
    } else if (type == "function_call" || type == "custom_tool_call") {
      item.Kind = "tool_call";
      item.Role = "assistant";
      item.ToolName = base::TrimSpace(probe->Name);
      item.ToolCallID = base::TrimSpace(probe->CallID);
      item.Arguments = base::TrimSpace(probe->Arguments);
      if (type == "custom_tool_call") {
        const std::string input = base::TrimSpace(probe->Input);
        // For a custom tool call a non-blank input takes precedence over arguments.
        if (!input.empty()) item.Arguments = input;
      }
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      item.Kind = "tool_result";
      item.Role = "tool";
      // The result gets the call's id but no tool name; placePlanMoments finds the name through
      // this id.
      item.ToolCallID = base::TrimSpace(probe->CallID);
      item.Text = base::TrimSpace(ContentText(probe->Output));
      if (item.Text.empty()) item.Text = "[tool output]";
    } else {
      // Items of any other type end up here as well and are shown if they have both a role and a
      // text.
      if (role.empty() || text.empty()) continue;
      const std::string artifact = classifyCompactionArtifact(text);
      ThreadTimelineItem marker{id, "compaction", "system", "Automatically compacting context"};
      if (artifact == "notice") {
        push(std::move(marker), i);
        skip_placeholder = marker_pending = notice_seen = true;
        continue;
      }
      if (artifact == "summary") {
        // A summary without an earlier notice makes the marker itself. When a notice came first,
        // its marker already stands for this compaction.
        if (!notice_seen) {
          push(std::move(marker), i);
          marker_pending = true;
        }
        skip_placeholder = notice_seen = false;
        continue;
      }
      item.Kind = "message";
      item.Role = role;
      item.Text = text;
      // The files a user attached show beside their words.
      if (base::ToLowerASCII(role) == "user") {
        // The check for empty text ran on the whole message, so one that holds nothing but
        // attached files still becomes an item, with an empty Text.
        agent::AttachedText said = agent::SplitAttachedFiles(text);
        item.Text = base::TrimSpace(said.text);
        item.AttachedFiles = std::move(said.files);
        if (auto m = probe->Metadata.find(std::string(agent::kMetadataMode)); m != probe->Metadata.end()) {
          item.Mode = base::TrimSpace(m->second);
        }
        // The flag matters beyond display: TimelineRuns does not start a new run at a queued
        // message.
        if (auto q = probe->Metadata.find(std::string(agent::kMetadataQueued)); q != probe->Metadata.end()) {
          item.Queued = base::TrimSpace(q->second) == "true";
        }
      }
    }
    push(std::move(item), i);
    // notice_seen is left alone on purpose of the summary: it may come after other items and must
    // still find that its notice was shown.
    skip_placeholder = marker_pending = false;
  }
  return out;
}

namespace {

struct TimelineRun {
  std::optional<size_t> closing;  // the assistant message that ends it, when it completed
  std::optional<size_t> last;     // its last item after the user's message
  std::string calls;              // the arguments of its tool calls
};

// Splits the items at each user message that was not queued; run 0 holds what comes before the
// first one. For user, tool call, assistant, user, reasoning (items 0 to 4), run 0 is empty, run 1
// has closing and last at 2, and run 2 has last at 4 and no closing.
std::vector<TimelineRun> TimelineRuns(const std::vector<ThreadTimelineItem>& items) {
  std::vector<TimelineRun> runs(1);
  for (size_t i = 0; i < items.size(); ++i) {
    const ThreadTimelineItem& item = items[i];
    if (item.Kind == "message" && item.Role == "user" && !item.Queued) {
      runs.emplace_back();
      continue;
    }
    TimelineRun& run = runs.back();
    run.last = i;
    if (item.Kind == "message") {
      // A later message replaces the closing one, and a message from another role, such as a
      // queued user message, clears it.
      run.closing = item.Role == "assistant" ? std::optional<size_t>(i) : std::nullopt;
    } else if (item.Kind == "tool_call" || item.Kind == "tool_result" || item.Kind == "reasoning") {
      // Work after an assistant message shows that the message did not end the run. Other kinds,
      // such as a compaction marker or an error, move last but leave closing as it is.
      run.closing.reset();
      // The line break keeps a path from matching across the arguments of two calls.
      if (item.Kind == "tool_call") run.calls += item.Arguments + "\n";
    }
  }
  return runs;
}

bool RunNamesAFile(const TimelineRun& run, const checkpoint::Checkpoint& cp) {
  for (const std::string& file : cp.Files) {
    const std::string path = base::TrimSpace(file);
    if (path.empty()) continue;
    const std::string base_name = base::PathBase(path);
    // Either the full path or its last part is enough, so a checkpoint file /w/src/a.cc matches a
    // call that names it as src/a.cc.
    if (run.calls.find(path) != std::string::npos || run.calls.find(base_name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int64_t nowUnixMs() {
  // The system clock counts from the epoch, so values from before and after a restart can be
  // compared, which a steady clock does not offer.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Inserts an item behind each result that edited or approved the plan. It goes through the items
// in order, because a result depends on the call before it for its tool name and an approval on
// the last edit before it for its plan.
void placePlanMoments(std::vector<ThreadTimelineItem>& items, std::vector<size_t>& from, const std::string& plan) {
  // A result's text is the tool's answer as the model read it: its message,
  // then the plan after this heading.
  constexpr std::string_view kCurrentPlan = "\n\nCurrent plan:\n";
  std::map<std::string, std::string> names;  // call id -> tool name
  std::string current = base::TrimSpace(plan);
  std::optional<std::string> edited;
  std::vector<ThreadTimelineItem> out;
  std::vector<size_t> out_from;
  // from is rewritten only if it matched the items on entry; otherwise it is left untouched.
  const bool with_from = from.size() == items.size() && !from.empty();
  for (size_t i = 0; i < items.size(); ++i) {
    ThreadTimelineItem& item = items[i];
    std::optional<ThreadTimelineItem> moment;
    if (item.Kind == "tool_call") {
      names[item.ToolCallID] = item.ToolName;
    } else if (item.Kind == "tool_result") {
      // A result whose call is not among the items, for instance because count cut it off, gets an
      // empty name here and adds no moment.
      const std::string& name = names[item.ToolCallID];
      const std::string& text = item.Text;
      if (name == "edit_plan" && text.starts_with(tools::planning::kPlanEdited)) {
        const size_t at = text.find(kCurrentPlan);
        // Without the heading the plan becomes an empty string, not an absent value, and so it
        // still counts as the latest edit.
        edited = at == std::string::npos ? std::string() : base::TrimSpace(text.substr(at + kCurrentPlan.size()));
        moment = ThreadTimelineItem{item.ID + "-plan", "plan_updated", "system"};
        moment->PlanContent = *edited;
      } else if (name == "exit_plan_mode" && text.starts_with(tools::planning::kPlanApproved)) {
        moment = ThreadTimelineItem{item.ID + "-plan", "plan_mode_exited", "system"};
        // The plan shown is the one last edited before this approval; the stored plan serves when
        // no edit came before it. After an edit to "A", the approval shows "A" whatever current
        // holds.
        moment->PlanContent = edited.value_or(current);
      }
    }
    const size_t index = with_from ? from[i] : 0;
    // item is moved from here, so the moment, which uses its ID and text, has to be built before
    // this line.
    out.push_back(std::move(item));
    out_from.push_back(index);
    if (moment) {
      out.push_back(std::move(*moment));
      // The moment shares the window index of its result, so passes that place items by index see
      // both at one point.
      out_from.push_back(index);
    }
  }
  items = std::move(out);
  if (with_from) from = std::move(out_from);
}

// Matches checkpoints to runs from the newest back, so the list must run from oldest to newest.
// free_below is one past the last run still free: after a checkpoint lands on run 3, the next may
// take runs 0 to 2. This keeps the order and gives a run at most one checkpoint.
void attachCheckpoints(std::vector<ThreadTimelineItem>& items, const std::vector<checkpoint::Checkpoint>& checkpoints) {
  const std::vector<TimelineRun> runs = TimelineRuns(items);
  size_t free_below = runs.size();
  auto put = [](ThreadTimelineItem& item, const checkpoint::Checkpoint& cp) {
    item.CheckpointID = cp.ID;
    item.CheckpointFiles = cp.Files;
    item.CheckpointLinesAdded = cp.LinesAdded;
    item.CheckpointLinesRemoved = cp.LinesRemoved;
    item.CheckpointReverted = cp.Reverted;
    const checkpoint::CheckpointResult r = checkpoint::ResultOf(cp);
    item.CheckpointKeptAside = r.KeptAside;
    item.CheckpointIgnored = r.Ignored;
    item.CheckpointNotKept = r.NotKept;
  };
  for (auto cp = checkpoints.rbegin(); cp != checkpoints.rend() && free_below > 0; ++cp) {
    std::optional<size_t> chosen;
    if (cp->Interrupted) {
      // Made from the journal of a run that never completed: it goes on that
      // run's last item, and never takes a completed run's place.
      for (size_t i = free_below; i-- > 0;) {
        if (runs[i].closing) continue;
        // The search ends at the nearest uncompleted run, even if that run has no item to carry
        // the checkpoint.
        if (runs[i].last) chosen = i;
        break;
      }
      // Nothing was placed, so free_below stays and older checkpoints can still use the same runs.
      if (!chosen) continue;
      put(items[*runs[*chosen].last], *cp);
      free_below = *chosen;
      continue;
    }
    // First choice is the nearest completed run whose tool calls name one of the checkpoint's
    // files; runs passed over on the way are given up for older checkpoints too.
    for (size_t i = free_below; i-- > 0;) {
      if (runs[i].closing && RunNamesAFile(runs[i], *cp)) {
        chosen = i;
        break;
      }
    }
    // When no completed run names a file, the newest completed run still free takes the
    // checkpoint.
    if (!chosen) {
      for (size_t i = free_below; i-- > 0;) {
        if (runs[i].closing) {
          chosen = i;
          break;
        }
      }
    }
    if (!chosen) break;
    put(items[*runs[*chosen].closing], *cp);
    free_below = *chosen;
  }
}

namespace {

// The summed texts of a list of {type, text} parts; none for any other
// value.
std::optional<int64_t> PartsTextLen(const base::Json& v) {
  if (!v.is_array()) return std::nullopt;
  int64_t sum = 0;
  for (const auto& part : v) {
    // One unfit part rejects the list, and ParsedTextLen then counts it as encoded JSON.
    // ContentText is more lenient and skips such a part.
    if (!part.is_object()) return std::nullopt;
    auto type = part.find("type");
    auto text = part.find("text");
    if (type != part.end() && !type->is_null() && !type->is_string()) return std::nullopt;
    if (text != part.end() && !text->is_null() && !text->is_string()) return std::nullopt;
    // Adds the bytes of the text untrimmed and whatever the part's type, so parts that the
    // timeline does not show count too. An empty list gives 0, not nullopt.
    if (text != part.end() && text->is_string()) sum += static_cast<int64_t>(text->get_ref<const std::string&>().size());
  }
  return sum;
}

// raw_len: the value's bytes as stored, when known (else re-encoded).
int64_t ParsedTextLen(const base::Json& v, std::optional<size_t> raw_len) {
  // Counts the decoded bytes, without quotes or escapes: the stored value "abc" gives 3.
  if (v.is_string()) return static_cast<int64_t>(v.get_ref<const std::string&>().size());
  if (auto n = PartsTextLen(v)) return *n;
  return static_cast<int64_t>(raw_len ? *raw_len : base::DumpJSON(v).size());
}

}  // namespace

int64_t extractTextLen(std::string_view raw) {
  auto parsed = base::ParseJSON(raw);
  // Text that is not JSON counts with its full size instead of failing.
  if (!parsed) return static_cast<int64_t>(raw.size());
  return ParsedTextLen(*parsed, raw.size());
}

int64_t estimateItemTextLen(const agent::WindowItem& item) {
  if (item.JSON().empty()) return 0;
  return estimateItemTextLen(item, item.Object());
}

int64_t estimateItemTextLen(const agent::WindowItem& item, const base::Result<base::Json>& obj) {
  const std::string& json = item.JSON();
  if (json.empty()) return 0;
  // A quarter of the stored bytes stands in when the fields cannot be read: an item of 400 bytes
  // counts as 100.
  const int64_t fallback = static_cast<int64_t>(json.size()) / 4;
  if (!obj || !obj->is_object()) return fallback;
  int64_t n = 0;
  for (const char* key : {"name", "call_id", "id", "type"}) {
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) continue;
    // The sum gathered so far is dropped, so the result is either a full count or the fallback,
    // not a mix.
    if (!it->is_string()) return fallback;
    n += static_cast<int64_t>(it->get_ref<const std::string&>().size());
  }
  for (const char* key : {"content", "output"}) {
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) continue;
    // The stored size of a single field is not known here, so a value that is neither a string nor
    // a list of parts is encoded again to measure it. An item with type "message" and content
    // "hello" gives 7 + 5 = 12.
    n += ParsedTextLen(*it, std::nullopt);
  }
  return n;
}

}  // namespace vorlan::desktop::app
