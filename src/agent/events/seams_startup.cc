/*
 * Provides small service objects for start-up: one creates a trajectory folder and writes a
 * document with no steps, the others pass skill and debug-log calls to their packages or answer
 * them with nothing. The adapters hold no state; they reshape package results on the spot, errors
 * becoming failed results and diagnostics becoming text lines. The recorder keeps just its folder
 * name, since the file is written before the recorder exists.
 */
#include "agent/events/seams_startup.h"

#include "agentfs/agentfs.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "base/vfs.h"
#include "swarmlog/swarmlog.h"

namespace vorlan::agent {

namespace {

// Inherits the empty step methods of the interface, so the document the factory wrote stays with
// its empty step list.
class SnapshotTrajectoryRecorder : public TrajectoryRecorder {
 public:
  explicit SnapshotTrajectoryRecorder(std::string dir) : dir_(std::move(dir)) {}
  std::string Dir() const override { return dir_; }

 private:
  std::string dir_;
};

}  // namespace

base::Result<std::shared_ptr<TrajectoryRecorder>>
SnapshotTrajectoryRecorderFactory::NewTrajectoryRecorder(const std::string& folder,
                                                         const std::string& session_id,
                                                         const std::string& agent_name,
                                                         const std::string& version,
                                                         const std::string& model) {
  if (auto made = base::NewOsFs()->MkdirAll(folder, 0755); !made) {
    return base::Fail(
        base::Error::Wrapped("create trajectory dir: " + made.error().Message(), made.error()));
  }
  base::OrderedJson snapshot = {
      {"schema_version", "ATIF-v1.4"},
      {"session_id", session_id},
      {"agent", {{"name", agent_name}, {"version", version}, {"model_name", model}}},
      {"steps", base::OrderedJson::array()},
  };
  // Encoded before the write, so a failed encoding leaves an existing trajectory.json as it was.
  auto text = base::MarshalGo(snapshot, {.prefix = "", .indent = "  "});
  if (!text) return base::Fail(text.error());
  if (auto written = base::WriteFileAtomic(agentfs::Join({folder, "trajectory.json"}), *text, 0644);
      !written) {
    return base::Fail(base::Error("write trajectory", written.error()));
  }
  return std::make_shared<SnapshotTrajectoryRecorder>(folder);
}

std::vector<Skill> NoSkills::Discover(const std::string&, std::vector<std::string>*) { return {}; }

std::string NoSkills::FormatIndex(const std::vector<Skill>&, int, int) { return {}; }

base::Result<SkillInvocationResult> NoSkills::ApplyInvocations(const std::string& prompt,
                                                               const std::vector<Skill>&) {
  return SkillInvocationResult{prompt, {}};
}

bool SwarmDebugToFile::Enabled() const { return swarmlog::Enabled(); }

void SwarmDebugToFile::Write(std::string_view category, int indent, std::string_view message) {
  swarmlog::Write(category, indent, message);
}

std::vector<Skill> DiskSkills::Discover(const std::string& folder,
                                        std::vector<std::string>* diagnostics) {
  skills::DiscoveryResult found = skills::Discover(folder);
  // A null pointer drops the diagnostics; otherwise lines such as "a/SKILL.md: <cause>" are
  // appended after what the caller's vector already holds.
  if (diagnostics != nullptr) {
    for (const skills::Diagnostic& d : found.Diagnostics) {
      diagnostics->push_back(fmt::format("{}: {}", d.Path, d.Err.Message()));
    }
  }
  // A member of a local is not moved on return by itself; without the move the list would be
  // copied.
  return std::move(found.Skills);
}

std::string DiskSkills::FormatIndex(const std::vector<Skill>& list, int max_entries,
                                    int max_chars) {
  return skills::FormatIndex(list, max_entries, max_chars);
}

base::Result<SkillInvocationResult> DiskSkills::ApplyInvocations(const std::string& prompt,
                                                                 const std::vector<Skill>& list) {
  skills::InvocationOutcome outcome = skills::ApplyInvocations(prompt, list);
  // The error is checked before the outcome's prompt is used, and of each applied skill just the
  // name is kept.
  if (outcome.Err) return base::Fail(*outcome.Err);
  SkillInvocationResult result{std::move(outcome.Result.Prompt), {}};
  for (const skills::AppliedInvocation& a : outcome.Result.Applied) result.Applied.push_back(a.Skill.Name);
  return result;
}

}  // namespace vorlan::agent
