// toml++ as our decoders include it, fed text that breaks the library's own
// internal checks: every case is a parse error, never an abort (assertions
// are on in this file, as in a debug or fuzz build).
#undef NDEBUG
#include "toml/tomlpp.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlan::toml {
namespace {

TEST(TomlppTest, TextThatBreaksTheLibrarysChecksIsAParseError) {
  const std::string cases[] = {
      // Found by the config_toml fuzz target: a table header whose key starts
      // with a character that starts no key.
      "[;;;;;;;;;;;;;;;;;auth]\ntoken = \"from-config\"\n",
      "[;]",
      "[[;]]",
      "a.;= 1",
  };
  for (const std::string& text : cases) {
    try {
      (void)::toml::parse(std::string_view(text), std::string_view("hostile.toml"));
      ADD_FAILURE() << text << ": parsed";
    } catch (const ::toml::parse_error& e) {
      EXPECT_FALSE(std::string(e.description()).empty()) << text;
    }
  }
}

}  // namespace
}  // namespace vorlan::toml
