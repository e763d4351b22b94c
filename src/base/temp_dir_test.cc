/*
 * Runs a table of TMPDIR values through TempDirectory, then puts the process's own value back.
 */
#include "base/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorlan::base {
namespace {

TEST(TempDirectory, TMPDIRWhenSetAndNotEmpty) {
  const char* was = std::getenv("TMPDIR");
  // Copied before the loop, since the setenv and unsetenv calls below may invalidate was; nullopt
  // remembers an unset variable, so that it ends unset again.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"/var/scratch", "/var/scratch"}, {"rel", "rel"}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("TMPDIR", c.value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(TempDirectory(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace vorlan::base
