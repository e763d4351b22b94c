/*
 * Computes the paths of the program's own folders from HOME, the working directory, a project path
 * or a session, and creates none of them. VorlanHome is the base for the project and session
 * folders, and the plan folder picks between those and a folder inside a virtual workspace. HOME
 * is read again on each call, so a change to it takes effect at once.
 */
#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>

#include "agentfs/agentfs.h"
#include "agentfs/os_path.h"
#include "base/gostr.h"
#include "base/hex.h"

namespace vorlan::agentfs {

SessionInfo::~SessionInfo() = default;

// Trimming only decides whether HOME is blank; the value itself is used with its spaces.
std::string VorlanHome() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && !base::TrimSpace(home).empty()) return base::PathJoin({home, ".vorlan"});
  auto cwd = internal::Getwd();
  if (!cwd || base::TrimSpace(*cwd).empty()) return base::PathJoin({".", ".vorlan"});
  return base::PathJoin({*cwd, ".vorlan"});
}

std::string ProjectID(std::string_view project_path) {
  std::string trimmed = base::TrimSpace(project_path);
  if (trimmed.empty()) return "default";
  // Making the path absolute first gives "." and the full working directory the same id. If the
  // working directory is unknown, the trimmed text is hashed as it stands.
  std::string abs = internal::AbsFromCwd(trimmed).value_or(trimmed);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(abs.data(), abs.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    return "default";  // OpenSSL without SHA-256; cannot happen with a sane build
  }
  return base::HexEncode(digest, 8);
}

std::string ProjectDir(std::string_view project_path) {
  return base::PathJoin({VorlanHome(), "projects", ProjectID(project_path)});
}

std::string CliSessionDir(std::string_view session_id, TimePoint start) {
  std::string id = base::TrimSpace(session_id);
  if (id.empty() || start == TimePoint{}) return "";
  // Rounding down keeps a time before the epoch in the right second: -0.5 s becomes -1, not 0.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(start));
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return "";
  return base::PathJoin({VorlanHome(), "sessions", fmt::format("{:04d}", tm.tm_year + 1900),
                         fmt::format("{:02d}", tm.tm_mon + 1), fmt::format("{:02d}", tm.tm_mday),
                         id});
}

std::string PlanDirectoryWithContext(const FileSystem* fs, std::string_view root,
                                     const SessionInfo* session) {
  if (IsOS(fs)) {
    if (session != nullptr) {
      // An empty result means a blank id or no start time; the plans then go to VorlanHome.
      std::string dir = CliSessionDir(session->SessionID(), session->StartTime());
      if (!dir.empty()) return dir;
    }
    return VorlanHome();
  }
  std::string r = base::TrimSpace(root);
  if (r.empty()) r.push_back('.');  // not r = ".": g++ 12 warns falsely on it
  // An empty root becomes "." and then "/.", which the join cleans to "/.vorlan"; "work" gives
  // "/work/.vorlan".
  if (r[0] != '/') r = "/" + r;
  return base::PathJoin({r, ".vorlan"});
}

std::string PlanDirectory(const FileSystem* fs, std::string_view root) {
  return PlanDirectoryWithContext(fs, root, nullptr);
}

}  // namespace vorlan::agentfs
