// A test's own folder: made fresh under the temporary folder (TMPDIR, else
// /tmp) as vorlan-<tag>-XXXXXX, and removed with everything in it when the
// object goes.
//
// The path is the folder's real path (no link on the way), so a test that
// compares it with what a program resolved need not care how the temporary
// folder is reached. Removal makes every folder below writable first, so
// what a test left read-only goes as well, and tries again for a while when
// something still writes into the folder; it never follows a link out of
// the folder.
//
// A failure to make the folder or to write into it throws std::system_error:
// gtest reports it as the failure of the test (or of the suite's set-up) that
// asked, and a test never goes on with a path that is not its own.
//
// Not thread-safe; give each thread its own or share one read-only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vorlan::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  const std::string& Str() const { return str_; }
  // rel below the folder, as a string.
  std::string operator/(std::string_view rel) const { return str_ + "/" + std::string(rel); }

  // Writes content to rel below the folder, making the folders on the way,
  // and gives the file mode (whatever the umask); returns the file's path.
  std::string Write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  // Makes rel below the folder (and the folders on the way); returns its path.
  std::string Mkdir(std::string_view rel) const;

 private:
  void Remove() noexcept;

  std::filesystem::path path_;
  std::string str_;
};

}  // namespace vorlan::testing
