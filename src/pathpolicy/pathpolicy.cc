// The resolver and the external test. Containment decisions on the disk use
// agentfs's real-location test; the real path itself serves only to name the
// place a link leads to and to spot the home folder's protected files behind
// a link.
#include "pathpolicy/pathpolicy.h"

#include <unordered_set>

#include <fmt/format.h>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/json.h"
#include "tools/error_text.h"

namespace vorlan::pathpolicy {

const base::Error kExternalPathDenied("external path not allowed");

namespace {

constexpr std::string_view kReasonAbsolute = "absolute_path";
constexpr std::string_view kReasonTraversal = "path_traversal";

base::FileSystem& Disk() {
  static const base::FileSystemPtr disk = base::NewOsFs();
  return *disk;
}

bool IsWithinDir(const std::string& path, const std::string& dir) {
  std::string p = base::PathClean(path);
  std::string d = base::PathClean(dir);
  if (p == d) return true;
  if (d.back() != '/') d.push_back('/');
  return p.starts_with(d);
}

// The operating system's absolute form on a disk-backed system (relative
// paths against the process's working folder), the slash-rooted cleaned
// form on a virtual one. Not agentfs::Abs on the bound view itself: that
// maps a foreign absolute path under the view's root.
Result<std::string> AbsForm(base::FileSystem& fs, const std::string& path) {
  if (!agentfs::IsOS(&fs)) return agentfs::Abs(fs, path);
  return agentfs::Abs(Disk(), path);
}

using agentfs::RealLocation;

// The home folder itself and what in it holds credentials or settings that
// widen the agent's own permissions.
bool IsProtectedInHome(const std::string& path, const std::string& home) {
  if (path == home) return true;
  std::string rel = path.substr(home == "/" ? 1 : home.size() + 1);
  std::string first = rel.substr(0, rel.find('/'));
  if (first.starts_with("auth.") && first.ends_with(".json")) return true;  // auth.json too
  return first == "mcp.json" || first == "config.toml" || first == "mcp_oauth";
}

class Policy {
 public:
  Policy(base::FileSystem& fs, const std::string& root, const std::vector<std::string>& allowlist)
      : os_(agentfs::IsOS(&fs)) {
    if (auto r = AbsForm(fs, root)) root_ = *r;
    if (os_) {
      if (auto h = AbsForm(fs, agentfs::VorlanHome())) home_ = *h;
    }
    for (const auto& entry : allowlist) {
      std::string clean = base::PathClean(entry);
      if (exact_.insert(clean).second) allowed_.push_back(std::move(clean));
    }
  }

  const std::optional<std::string>& root() const { return root_; }

  // The link test asks the disk only for slash-rooted paths.
  bool Within(const std::string& path, const std::string& dir) const {
    if (!IsWithinDir(path, dir)) return false;
    return !os_ || !base::PathIsAbs(path) || agentfs::IsPathInRoot(Disk(), dir, path);
  }

  bool InRoot(const std::string& path) const { return root_ && Within(path, *root_); }

  bool InHome(const std::string& path) const {
    if (!home_ || !Within(path, *home_)) return false;
    if (IsProtectedInHome(path, *home_)) return false;
    // A link inside the home folder to one of its protected files.
    auto real_path = RealLocation(path);
    auto real_home = RealLocation(*home_);
    if (!real_path || !real_home || !IsWithinDir(*real_path, *real_home)) return false;
    return !IsProtectedInHome(*real_path, *real_home);
  }

  bool Allowed(const std::string& path) const {
    if (exact_.contains(path)) return true;
    for (const auto& entry : allowed_) {
      bool hit = os_ && base::PathIsAbs(path) ? agentfs::IsPathInRoot(Disk(), entry, path)
                                              : IsWithinDir(path, entry);
      if (hit) return true;
    }
    return false;
  }

  // What the user is asked about: the real place when a link inside the
  // root or the home folder leads out of it, else the path itself.
  std::string Shown(const std::string& path) const {
    if (!os_ || !base::PathIsAbs(path)) return path;
    bool escape = (root_ && IsWithinDir(path, *root_) && !Within(path, *root_)) ||
                  (home_ && IsWithinDir(path, *home_) && !Within(path, *home_));
    if (!escape) return path;
    return RealLocation(path).value_or(path);
  }

 private:
  const bool os_;
  std::optional<std::string> root_;
  std::optional<std::string> home_;
  std::unordered_set<std::string> exact_;
  std::vector<std::string> allowed_;  // in list order
};

base::Error Rejected(const std::string& input, std::string resolved, std::string_view reason) {
  ExternalPathError err;
  err.Details.push_back({input, std::move(resolved), std::string(reason)});
  return err.ToError();
}

}  // namespace

std::string ExternalPathError::Error() const {
  if (Details.empty()) return "external path access not allowed";
  if (Details.size() == 1) {
    return fmt::format("external path not allowed: {} ({})", tools::QuoteArg(Details[0].Input),
                       Details[0].Reason);
  }
  return fmt::format("external paths not allowed: {}", Details.size());
}

base::Error ExternalPathError::ToError() const {
  base::Json list = base::Json::array();
  for (const auto& d : Details) {
    list.push_back({{"input", d.Input}, {"resolved", d.Resolved}, {"reason", d.Reason}});
  }
  // The details ride in the message of an inner node that wraps the
  // sentinel; the outer message is the one people read.
  base::Error payload = base::Error::Wrapped(base::DumpJSON(list), kExternalPathDenied);
  return base::Error::Wrapped(Error(), payload);
}

std::optional<ExternalPathError> ExternalPathError::From(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const base::Error* cause = e->Cause();
    if (cause == nullptr || !cause->SameAs(kExternalPathDenied)) continue;
    auto list = base::ParseJSON(e->Message());
    if (!list || !list->is_array()) return std::nullopt;
    ExternalPathError out;
    for (const auto& d : *list) {
      if (!d.is_object()) return std::nullopt;
      out.Details.push_back({d.value("input", ""), d.value("resolved", ""), d.value("reason", "")});
    }
    return out;
  }
  return std::nullopt;
}

base::Error PolicyErrorOf(const base::Error& err) {
  if (auto external = ExternalPathError::From(err)) return external->ToError();
  return err;
}

Result<std::string> ResolvePathWithAllowlist(base::FileSystem& fs, const std::string& root,
                                             const std::string& path,
                                             const std::vector<std::string>& allowlist) {
  Policy policy(fs, root, allowlist);
  // Only the slash is a separator: a name that begins with a backslash is a
  // relative name like any other.
  if (path.starts_with('/')) {
    std::string clean = base::PathClean(path);
    if (policy.InRoot(clean) || policy.InHome(clean) || policy.Allowed(clean)) return clean;
    return base::Fail(Rejected(path, policy.Shown(clean), kReasonAbsolute));
  }

  std::string rel = base::TrimSpace(path).empty() ? path : base::PathClean(path);
  auto resolved = AbsForm(fs, base::PathJoin({root, rel}));
  if (!resolved) {
    return base::Fail(base::Error("failed to resolve path", resolved.error()));
  }
  if (auto abs_root = AbsForm(fs, root); !abs_root) {
    return base::Fail(base::Error("failed to resolve root", abs_root.error()));
  }
  if (policy.InRoot(*resolved) || policy.Allowed(*resolved)) return *resolved;
  return base::Fail(Rejected(path, policy.Shown(*resolved), kReasonTraversal));
}

WrittenPath ChooseWrittenPath(const std::string& written, const std::string& fallback,
                              const std::function<bool(const std::string&)>& names) {
  if (fallback == written || names(written) || !names(fallback)) return {written, ""};
  std::string used = fallback.empty() ? "the workspace root" : base::GoQuote(fallback);
  return {fallback, fmt::format("nothing is named {}: used {}", base::GoQuote(written), used)};
}

bool IsExternalPath(base::FileSystem& fs, const std::string& root, const std::string& path) {
  if (!agentfs::IsOS(&fs)) return false;
  auto abs_root = AbsForm(fs, root);
  if (!abs_root) return false;
  std::string clean = base::PathClean(path);
  if (!IsWithinDir(clean, *abs_root)) return true;
  return base::PathIsAbs(clean) && !agentfs::IsPathInRoot(Disk(), *abs_root, clean);
}

bool ReachesOutside(base::FileSystem& fs, const std::string& root, const std::string& resolved,
                    const std::vector<std::string>& allowlist) {
  if (!IsExternalPath(fs, root, resolved)) return false;
  auto abs_root = AbsForm(fs, root);
  const std::string clean = base::PathClean(resolved);
  if (!abs_root || !IsWithinDir(clean, *abs_root)) return true;
  auto real = RealLocation(clean);
  if (!real) return false;
  return ResolvePathWithAllowlist(fs, root, *real, allowlist).has_value() &&
         !IsWithinDir(*real, *abs_root);
}

}  // namespace vorlan::pathpolicy
