// Writing goes line by line, because the file keeps its fields in record
// order and TOML's offset date-times are not strings; reading is toml++.
#include "toml/tomlpp.h"

#include <chrono>

#include "base/gostr.h"
#include "base/unix_time.h"
#include "telemetry/sessionpersist/internal.h"
#include "toml/node_type.h"
#include "toml/toml.h"

namespace vorlan::telemetry::sessionpersist {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The offset is in seconds east of UTC. The sign comes off first, so that division and remainder
// work on a positive number: -12600 gives a = 12600, 12600 / 3600 = 3 and 1800 / 60 = 30, hence
// "-03:30". Seconds below a full minute are dropped.
std::string formatOffset(int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
}

// The value must already be valid TOML text, because nothing is quoted or escaped here. Plain
// strings go through str; numbers, times and arrays are rendered by the caller.
void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

void str(std::string& out, std::string_view key, std::string_view v) { line(out, key, toml::FormatString(v)); }
// An empty value leaves the whole key out. Reading gives the same record back, since readStr
// leaves a field at its empty default when the key is missing.
void optStr(std::string& out, std::string_view key, std::string_view v) {
  if (!v.empty()) str(out, key, v);
}
void integer(std::string& out, std::string_view key, int64_t v) { line(out, key, fmt::format("{}", v)); }

// 0001-01-01T00:00:00Z, seconds from 1970.
constexpr int64_t kZeroTimeSeconds = -62135596800;

// An unset time is still written, as the one instant that readTime turns back into an empty
// optional, so "not set" survives a round trip.
std::string timeText(const std::optional<ZonedTime>& t) {
  // Go writes its zero time when a field was never set.
  return t ? formatZonedTime(*t) : "0001-01-01T00:00:00Z";
}

// ---- decoding ----

Error metadataMismatch(std::string_view source, std::string_view key, const ::toml::node& n, std::string_view want) {
  return Error::Format("toml: {}: {}: expected {}, found {}", source, key, want, toml::TypeName(n));
}

// A missing key is a success and leaves out untouched, so the field keeps its default. A key of
// the wrong type fails the load instead of being skipped. readInt and readTime keep the same
// contract.
Result<void> readStr(const ::toml::table& t, std::string_view source, std::string_view key, std::string& out) {
  const ::toml::node* n = t.get(key);
  if (n == nullptr) return base::Ok();
  if (!n->is_string()) return Fail(metadataMismatch(source, key, *n, "string"));
  out = n->as_string()->get();
  return base::Ok();
}

Result<void> readInt(const ::toml::table& t, std::string_view source, std::string_view key, int64_t& out) {
  const ::toml::node* n = t.get(key);
  if (n == nullptr) return base::Ok();
  // TOML keeps integers and floats apart, so 3.0 is refused here rather than cut to 3.
  if (!n->is_integer()) return Fail(metadataMismatch(source, key, *n, "integer"));
  out = n->as_integer()->get();
  return base::Ok();
}

// Counts days from 1970-01-01, negative for earlier dates: 2025-01-02 gives 20090.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(static_cast<int>(y)) / std::chrono::month(m) /
                               std::chrono::day(d))
      .time_since_epoch()
      .count();
}

Result<void> readTime(const ::toml::table& t, std::string_view source, std::string_view key,
                      std::optional<ZonedTime>& out) {
  const ::toml::node* n = t.get(key);
  if (n == nullptr) return base::Ok();
  // A date-time without an offset does not name an instant, so it is refused like a wrong type.
  // The type test must come first, because as_date_time yields null for other nodes.
  if (!n->is_date_time() || !n->as_date_time()->get().offset) {
    return Fail(metadataMismatch(source, key, *n, "offset date-time"));
  }
  const ::toml::date_time& dt = n->as_date_time()->get();
  int32_t offset = dt.offset->minutes * 60;
  int64_t days = daysFromCivil(dt.date.year, dt.date.month, dt.date.day);
  // The written clock reading is local, so the offset is subtracted to reach UTC. For
  // 2025-01-02T08:40:00+02:00 that is 20090 * 86400 + 31200 - 7200 = 1735800000, which is 06:40:00
  // UTC.
  int64_t secs = days * 86400 + dt.time.hour * 3600 + dt.time.minute * 60 + dt.time.second - offset;
  // The zero time stands for a field that was never set.
  if (secs == kZeroTimeSeconds && dt.time.nanosecond == 0) return base::Ok();
  auto at = base::TimeFromUnix(secs, dt.time.nanosecond);
  if (!at) return Fail(Error::Format("toml: {}: {}: {}", source, key, at.error().Message()));
  // The instant is stored in UTC with the offset beside it, so formatZonedTime can print the same
  // local reading again.
  out = ZonedTime{*at, offset};
  return base::Ok();
}

}  // namespace

// The instant is moved by the offset before formatting, so the digits show local time: 06:40:00
// UTC with 7200 seconds prints as 08:40:00 and then gets "+02:00".
std::string formatZonedTime(const ZonedTime& t) {
  std::string s = base::FormatRFC3339Nano(t.At + std::chrono::seconds(t.OffsetSeconds), true);
  // The formatter's "Z" would call the shifted reading UTC, so it is replaced. For a zero offset
  // formatOffset puts it back.
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + formatOffset(t.OffsetSeconds);
}

// Gives the calendar day at the recorded offset, not the UTC day: 2025-01-02T23:30:00Z at +01:00
// yields 2025-01-03. The first ten characters are the YYYY-MM-DD part.
std::string zonedDate(const ZonedTime& t) {
  return base::FormatRFC3339(t.At + std::chrono::seconds(t.OffsetSeconds), true).substr(0, 10);
}

// The order of these calls is the order in the file. Key names must stay equal to those in
// decodeMetadata, which passes over unknown keys without an error, so a misspelt one would lose
// its value on reading.
std::string encodeMetadata(const Metadata& m) {
  std::string out;
  str(out, "session_id", m.SessionID);
  optStr(out, "title", m.Title);
  str(out, "cwd", m.CWD);
  // Times go through line and not str: quoted, they would be TOML strings, and readTime refuses
  // those.
  line(out, "time_started", timeText(m.TimeStarted));
  line(out, "time_ended", timeText(m.TimeEnded));
  integer(out, "duration_seconds", m.DurationSeconds);
  integer(out, "agent_active_seconds", m.AgentActiveSeconds);
  integer(out, "human_active_seconds", m.HumanActiveSeconds);
  integer(out, "idle_seconds", m.IdleSeconds);
  str(out, "duration", m.Duration);
  // An empty list writes no key, and a missing key reads back as an empty list.
  if (!m.FilesEdited.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < m.FilesEdited.size(); ++i) {
      if (i > 0) list += ", ";
      list += toml::FormatString(m.FilesEdited[i]);
    }
    list += ']';
    line(out, "files_edited", list);
  }
  integer(out, "lines_added", m.LinesAdded);
  integer(out, "lines_removed", m.LinesRemoved);
  integer(out, "prompt_tokens", m.PromptTokens);
  integer(out, "completion_tokens", m.CompletionTokens);
  integer(out, "total_tokens", m.TotalTokens);
  optStr(out, "model", m.Model);
  optStr(out, "orchestration_agent_id", m.OrchestrationAgentID);
  optStr(out, "systempromptid", m.SystemPromptID);
  optStr(out, "reasoning_level", m.ReasoningLevel);
  optStr(out, "mode", m.Mode);
  optStr(out, "launch_location", m.LaunchLocation);
  optStr(out, "launch_base_branch", m.LaunchBaseBranch);
  optStr(out, "launch_branch", m.LaunchBranch);
  optStr(out, "launch_environment", m.LaunchEnvironment);
  optStr(out, "launch_runtime_id", m.LaunchRuntimeID);
  optStr(out, "workspace_root", m.WorkspaceRoot);
  return out;
}

// Stops at the first problem and returns an error instead of a half-filled record. The source text
// is put into each message so that the reader can tell which document failed.
Result<Metadata> decodeMetadata(std::string_view text, std::string_view source) {
  if (auto nesting = vorlan::toml::CheckNesting(text); !nesting) {
    return Fail("toml: {}: {}", source, nesting.error().Message());
  }
  ::toml::table root;
  // toml++ reports bad input by throwing; the exceptions are turned into results here. parse_error
  // has to be caught before std::exception, its base, or the line and column would be lost.
  try {
    root = ::toml::parse(text, source);
  } catch (const ::toml::parse_error& e) {
    return Fail("toml: {}: line {} column {}: {}", source, e.source().begin.line, e.source().begin.column,
                e.description());
  } catch (const std::exception& e) {
    return Fail("toml: {}: {}", source, e.what());
  }
  Metadata m;
  // Each row ties a key to the field of m it fills, so a new string field needs a row here and a
  // call in encodeMetadata. The pointers hold as long as m stays in place.
  const std::pair<std::string_view, std::string*> strings[] = {
      {"session_id", &m.SessionID},
      {"title", &m.Title},
      {"cwd", &m.CWD},
      {"duration", &m.Duration},
      {"model", &m.Model},
      {"orchestration_agent_id", &m.OrchestrationAgentID},
      {"systempromptid", &m.SystemPromptID},
      {"reasoning_level", &m.ReasoningLevel},
      {"mode", &m.Mode},
      {"launch_location", &m.LaunchLocation},
      {"launch_base_branch", &m.LaunchBaseBranch},
      {"launch_branch", &m.LaunchBranch},
      {"launch_environment", &m.LaunchEnvironment},
      {"launch_runtime_id", &m.LaunchRuntimeID},
      {"workspace_root", &m.WorkspaceRoot},
  };
  for (const auto& [key, field] : strings) {
    if (auto r = readStr(root, source, key, *field); !r) return Fail(r.error());
  }
  const std::pair<std::string_view, int64_t*> ints[] = {
      {"duration_seconds", &m.DurationSeconds},
      {"agent_active_seconds", &m.AgentActiveSeconds},
      {"human_active_seconds", &m.HumanActiveSeconds},
      {"idle_seconds", &m.IdleSeconds},
      {"lines_added", &m.LinesAdded},
      {"lines_removed", &m.LinesRemoved},
      {"prompt_tokens", &m.PromptTokens},
      {"completion_tokens", &m.CompletionTokens},
      {"total_tokens", &m.TotalTokens},
  };
  for (const auto& [key, field] : ints) {
    if (auto r = readInt(root, source, key, *field); !r) return Fail(r.error());
  }
  if (auto r = readTime(root, source, "time_started", m.TimeStarted); !r) return Fail(r.error());
  if (auto r = readTime(root, source, "time_ended", m.TimeEnded); !r) return Fail(r.error());
  if (const ::toml::node* n = root.get("files_edited")) {
    if (!n->is_array()) return Fail(metadataMismatch(source, "files_edited", *n, "array"));
    // Items are checked one at a time, so an array that mixes strings with other types fails as a
    // whole. The message names the key, not the position.
    for (const auto& item : *n->as_array()) {
      if (!item.is_string()) return Fail(metadataMismatch(source, "files_edited", item, "string"));
      m.FilesEdited.push_back(item.as_string()->get());
    }
  }
  return m;
}

}  // namespace vorlan::telemetry::sessionpersist
