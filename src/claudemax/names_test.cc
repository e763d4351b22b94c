// Model names, the program path, the error mapping and the assistant text
// streamer: the pure parts of the bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "claudeagentsdk/errors.h"
#include "claudemax/internal.h"
#include "testing/temp_dir.h"

namespace vorlan::claudemax {
namespace {

using ::testing::HasSubstr;

// Restores one environment variable on destruction.
class EnvVar {
 public:
  // The old value is copied into saved_ before the change, since the pointer from getenv may not
  // survive setenv. A value of nullopt unsets the variable; an empty string sets it to empty,
  // which is a different state for getenv.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = ::getenv(name)) saved_ = v;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent is unset again rather than left empty. Nested guards unwind in
  // reverse order, so each puts back what it found.
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// Written out by hand rather than built from SupportedModels(), so a change to the list or its
// order has to be made here too.
constexpr const char* kSupportedTail = "Supported overrides: claude-sonnet-4-6, claude-opus-4-6, claude-opus-4-7.";

// The table covers trimming, case folding, the dotted spelling and the short names. "opus-4-7"
// resolves while "opus-4-6" is refused, because the alias table holds only the first.
TEST(ClaudeMaxModels, AliasesResolveAndOthersAreRefusedWithTheSupportedList) {
  struct Case {
    std::string name;
    std::optional<std::string> id;  // nullopt: refused
  } cases[] = {
      {" Opus ", "claude-opus-4-7"},          {"OPUS-4-7", "claude-opus-4-7"},
      {"claude-opus-4.7", "claude-opus-4-7"}, {"sonnet", "claude-sonnet-4-6"},
      {"Claude-Sonnet-4.6", "claude-sonnet-4-6"}, {"claude-opus-4.6", "claude-opus-4-6"},
      {"opus-4-6", std::nullopt},             {"sonnet-4-6", std::nullopt},
      {"gpt-5", std::nullopt},                {"  ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveModel(c.name);
    if (c.id) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.id);
      continue;
    }
    // Reached only by rows without an id, since the accepted ones continue above.
    ASSERT_FALSE(got.has_value());
    const Error* e = AsError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "unsupported_model");
    EXPECT_EQ(e->Model, c.name) << "the name exactly as passed";
    EXPECT_EQ(e->SupportedModels, SupportedModels());
    EXPECT_EQ(got.error().Message(), "Unsupported Claude Max model \"" + c.name + "\". " + kSupportedTail);
  }
  EXPECT_THAT(SupportedModels(), ::testing::ElementsAre("claude-sonnet-4-6", "claude-opus-4-6", "claude-opus-4-7"));
}

// Pins how a model is picked out of free text. A quoted name counts only when it looks like a
// claude model, so "gpt" is passed over for 'claude-y'. Without quotes the longest claude word
// wins: "claude-bar-2" has 12 characters against 8 for "claude-b", and the brackets are dropped. A
// bare "claude" names no model.
TEST(ClaudeMaxModels, QuotedOrLongestClaudeFieldIsTheModel) {
  struct Case {
    std::string text;
    std::optional<std::string> model;
  } cases[] = {
      {"the model 'claude-foo-1' is unknown", "claude-foo-1"},
      {R"(model "claude-x" not found, try 'claude-y')", "claude-x"},
      {R"(model "gpt" unknown, use 'claude-y')", "claude-y"},
      {"invalid model: (claude-bar-2), not claude-b", "claude-bar-2"},
      {"invalid model requested", std::nullopt},
      {"model 'x' then \"y\" claude", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extractQuotedModel(c.text), c.model);
  }
}

// Walks the fallbacks of ResolveCLIPath in turn, then the ways a lookup fails. The real
// environment is changed, so each step sits in its own scope and its guards restore it before the
// next.
TEST(ClaudeMaxModels, ProgramPathFromTheRequestThenTheEnvironmentThenPath) {
  const vorlan::testing::TempDir tmp("claudemax-cli");
  const std::string& dir = tmp.Str();
  // Named "claude" because that is the default candidate, which the PATH step below has to find in
  // this directory.
  const std::string exe = tmp.Write("claude", "#!/bin/sh\n", 0755);
  // Exists but is not executable, which the table expects to be reported as "permission denied"
  // and not as missing.
  const std::string plain = tmp.Write("plain", "");

  {
    EnvVar env("CLAUDE_CODE_CLI_PATH", "  " + exe + "  ");
    EXPECT_EQ(ResolveCLIPath("").value_or(""), exe) << "the variable, trimmed";
    EXPECT_EQ(ResolveCLIPath(" /bin/sh ").value_or(""), "/bin/sh") << "the given path wins";
  }
  {
    EnvVar env("CLAUDE_CODE_CLI_PATH", std::nullopt);
    // PATH is replaced and not extended, so a claude installed on the machine cannot be found
    // instead.
    EnvVar path("PATH", dir);
    EXPECT_EQ(ResolveCLIPath("").value_or(""), exe) << "claude on PATH";
  }
  struct Failing {
    std::string given;
    std::string env;
    std::string detail;
  } failing[] = {
      {"", "/nope/claude", "exec: \"/nope/claude\": stat /nope/claude: no such file or directory"},
      {plain, "", "exec: \"" + plain + "\": permission denied"},
      {dir, "", "exec: \"" + dir + "\": is a directory"},
      {"no-such-claude-program", "", "exec: \"no-such-claude-program\": executable file not found in $PATH"},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.detail);
    // Rows with a given path set the variable to an empty string, which ResolveCLIPath treats like
    // an unset one.
    EnvVar env("CLAUDE_CODE_CLI_PATH", f.env);
    auto got = ResolveCLIPath(f.given);
    ASSERT_FALSE(got.has_value());
    const Error* e = AsError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "cli_not_found");
    // The first row gives no path, so the error must name the variable's "/nope/claude"; the
    // others name the given path.
    EXPECT_EQ(e->CLIPath, f.given.empty() ? f.env : f.given);
    EXPECT_EQ(got.error().Message(),
              "Claude Code CLI was not found. Install Claude Code or set the CLI path explicitly. (" + f.detail + ")");
  }
}

// Each row feeds one library failure to mapSDKError and checks the code, the model and the path it
// yields. The first row wraps the library's error in another one, so the mapping has to look
// through the chain. The process rows show that both the stderr text and the error's own message
// are searched for a sign-in request.
TEST(ClaudeMaxErrors, LibraryFailuresMapOntoCodes) {
  namespace sdk = claudeagentsdk;
  const base::Error plain("protocol broke");
  struct Case {
    std::string name;
    base::Error in;
    std::string code;  // "" : unchanged
    // Defaults to empty, so rows that leave it out also check that no model is reported. An
    // invalid model with no name in the text is reported as "unknown".
    std::string model = "";
    // Only the not-found error carries a path. The missing-binary row has just a text, so its path
    // stays empty.
    std::string path = "";
  } cases[] = {
      {"not found", base::Error("connect", sdk::CLINotFoundError("Claude Code not found", "/x/claude")),
       "cli_not_found", "", "/x/claude"},
      {"missing binary", sdk::CLIConnectionError("exec: \"claude\": executable file not found in $PATH"),
       "cli_not_found"},
      {"other connection failure", sdk::CLIConnectionError("broken pipe"), ""},
      {"named unknown model", sdk::ProcessError("exited", 1, "the model 'claude-foo-1' is unknown"),
       "unsupported_model", "claude-foo-1"},
      {"unnamed invalid model", sdk::ProcessError("exited", 1, "Invalid model requested"), "unsupported_model",
       "unknown"},
      {"not signed in", sdk::ProcessError("exited", 1, "not authenticated"), "unauthenticated"},
      {"login asked in the message", sdk::ProcessError("please run claude login", 1, ""), "unauthenticated"},
      {"other process failure", sdk::ProcessError("exited", 2, "segfault"), ""},
      {"plain", plain, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error out = mapSDKError(c.in);
    const Error* e = AsError(out);
    if (c.code.empty()) {
      EXPECT_EQ(e, nullptr);
      // An error that no rule matches must come back as the same error, not as a copy with equal
      // text.
      EXPECT_TRUE(out.SameAs(c.in));
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Model, c.model);
    EXPECT_EQ(e->CLIPath, c.path);
    ASSERT_TRUE(e->Cause.has_value());
    EXPECT_TRUE(e->Cause->SameAs(c.in)) << "the incoming error is the cause";
  }
  // A second wording that counts as a missing program, besides "executable file not found" in the
  // table. The original text is kept in brackets at the end.
  EXPECT_EQ(mapSDKError(sdk::CLIConnectionError("fork: no such file or directory")).Message(),
            "Claude Code CLI was not found. Install Claude Code or set the CLI path explicitly. (fork: no such file "
            "or directory)");
  EXPECT_EQ(mapSDKError(sdk::ProcessError("exited", 1, "not authenticated")).Message(),
            "Claude Code CLI is not authenticated. Run `claude login` and retry.");
}

// Builds a message with one text block. The callers dereference the returned pointer inside the
// call itself, where the temporary still lives until the full expression ends.
std::shared_ptr<claudeagentsdk::AssistantMessage> snapshot(std::optional<std::string> id, std::string text) {
  auto m = std::make_shared<claudeagentsdk::AssistantMessage>();
  m->MessageID = std::move(id);
  auto block = std::make_shared<claudeagentsdk::TextBlock>();
  block->Text = std::move(text);
  m->Content.push_back(block);
  return m;
}

// Three snapshots of "m1" show the rule. "Hel" is new, "Hello" continues it and gives "lo", and
// "Bye" does not continue "Hello", so it comes back whole and becomes the new snapshot.
TEST(ClaudeMaxStreamer, SnapshotsOfOneKeyGiveTheirNewText) {
  assistantTextStreamer s;
  EXPECT_EQ(s.WriteAssistant(*snapshot("m1", "Hel")), "Hel");
  EXPECT_EQ(s.WriteAssistant(*snapshot("m1", "Hello")), "lo");
  EXPECT_EQ(s.WriteAssistant(*snapshot("m1", "Bye")), "Bye");
  EXPECT_EQ(s.WriteAssistant(*snapshot("m2", "Bye there")), "Bye there") << "another key starts afresh";
  EXPECT_EQ(s.WriteAssistant(*snapshot(std::nullopt, "ab")), "ab");
  EXPECT_EQ(s.WriteAssistant(*snapshot(std::nullopt, "abc")), "c") << "id-less messages share the key";

  // Fields are added from the weakest to the strongest, so each step shows the new one taking over
  // the key.
  auto keyed = snapshot(std::nullopt, "");
  EXPECT_EQ(assistantMessageKey(*keyed), "assistant");
  keyed->SessionID = "s";
  EXPECT_EQ(assistantMessageKey(*keyed), "session_id:s");
  keyed->UUID = "";
  EXPECT_EQ(assistantMessageKey(*keyed), "session_id:s") << "an empty uuid does not count";
  keyed->UUID = "u";
  EXPECT_EQ(assistantMessageKey(*keyed), "uuid:u");
  keyed->MessageID = "m";
  EXPECT_EQ(assistantMessageKey(*keyed), "message_id:m");

  // A thinking block between two text blocks adds neither text nor a separator.
  auto mixed = snapshot("m", "a");
  mixed->Content.push_back(std::make_shared<claudeagentsdk::ThinkingBlock>());
  auto b = std::make_shared<claudeagentsdk::TextBlock>();
  b->Text = "b";
  mixed->Content.push_back(b);
  EXPECT_EQ(assistantText(*mixed), "ab");
}

}  // namespace
}  // namespace vorlan::claudemax
