// The whole results of cut tool calls, one file each in the session folder.
#include <sys/stat.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/vfs.h"
#include "tools/readtoolresult/readtoolresult.h"

namespace vorlan::tools::readtoolresult {
namespace {

// The file name of a call id: its SHA-256 in hex, so no id can name a path.
std::string resultFileName(const std::string& callID) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(callID.data()), callID.size(), digest);
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

std::string ResultsFolder(const std::string& sessionDir) {
  if (sessionDir.empty()) return "";
  return sessionDir + "/tool_results";
}

base::Result<void> SaveResult(const std::string& folder, const std::string& callID, std::string_view text) {
  if (folder.empty()) return base::Fail("no session folder for tool results");
  // Folders made here (the session folder too, when this comes first) are
  // 0700, as the session store makes them.
  if (auto made = base::NewOsFs()->MkdirAll(folder, 0700); !made) {
    return base::Fail(base::Error("keep the tool result", made.error()));
  }
  if (auto w = base::WriteFileAtomic(folder + "/" + resultFileName(callID), text, 0600); !w) {
    return base::Fail(base::Error("keep the tool result", w.error()));
  }
  return base::Ok();
}

bool HasResult(const std::string& folder, const std::string& callID) {
  if (folder.empty()) return false;
  struct stat st {};
  return ::lstat((folder + "/" + resultFileName(callID)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<StoredRange> ReadResult(const std::string& folder, const std::string& callID, int64_t offset,
                                     int64_t length) {
  if (folder.empty()) return base::Fail(base::kNotExist);
  const std::string path = folder + "/" + resultFileName(callID);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return base::Fail(base::kNotExist);
    return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  in.seekg(0, std::ios::end);
  StoredRange out;
  out.total = static_cast<int64_t>(in.tellg());
  if (offset < 0) offset = 0;
  if (out.total < 0) return base::Fail("read {}: cannot tell its size", path);
  if (offset >= out.total || length <= 0) return out;
  out.bytes.resize(static_cast<size_t>(std::min(length, out.total - offset)));
  in.seekg(offset);
  in.read(out.bytes.data(), static_cast<std::streamsize>(out.bytes.size()));
  // Short only when a rename replaced the file meanwhile.
  out.bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

}  // namespace vorlan::tools::readtoolresult
