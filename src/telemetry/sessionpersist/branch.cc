#include "base/gostr.h"
#include "base/subprocess.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

namespace {

// Standard output of argv run in dir, or nullopt when it cannot start or
// exits non-zero.
std::optional<std::string> runIn(const std::string& dir, const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.dir = dir;
  spec.max_capture = 65536;
  spec.on_stderr = [](std::string_view) {};
  auto ran = base::RunProcess(base::Context::Background(), spec);
  if (!ran || !ran->Succeeded()) return std::nullopt;
  return std::move(ran->out);
}

}  // namespace

std::string detectBranch(std::string_view folder) {
  std::string dir = base::TrimSpace(folder);
  if (dir.empty()) return {};
  auto out = runIn(dir, {"git", "rev-parse", "--symbolic-full-name", "HEAD"});
  if (!out) return {};
  std::string ref = base::TrimSpace(*out);
  constexpr std::string_view kHeads = "refs/heads/";
  if (ref.size() <= kHeads.size() || ref.compare(0, kHeads.size(), kHeads) != 0) return {};
  return base::TrimSpace(ref.substr(kHeads.size()));
}

}  // namespace vorlan::telemetry::sessionpersist
