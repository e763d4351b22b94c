// Tool-call argument texts a hostile or broken model may send, through the
// vorlan-scripted-run program: the process never dies, every such call is
// answered with an error paired with it, and no request carries more than a
// few KiB beyond the one before. One table of texts, one driver.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "scripted/test_support.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::scripted {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// One argument text and what its answer must say. Rows are independent:
// add one here (deeply nested texts, say) and the driver runs it.
struct HostileArguments {
  const char* name;
  std::string text;
  const char* answerSays;  // a piece of the error the call is answered with
};

std::vector<HostileArguments> hostileArgumentTexts() {
  return {
      {"cut off", R"({"query": )", "Failed to parse tool call arguments for tool \\\"read_file\\\""},
      {"prose", "this is not json", "Failed to parse tool call arguments"},
      {"lone surrogate", R"({"query": "\ud800"})", "Failed to parse tool call arguments"},
      {"trailing garbage", R"({"query": "a.txt"} {"query": "b.txt"})", "Failed to parse tool call arguments"},
      {"not an object", R"("a.txt")", "arguments are a string, not an object"},
      // Far past every bound on quoted and kept argument text, and past the
      // 4 MiB a response body holds unread before its transfer is paused.
      {"five megabytes unterminated", R"({"query": ")" + std::string(5 << 20, 'a'),
       "bytes in all)"},
      {"five megabytes of one number", std::string(5 << 20, '7') + "x", "Failed to parse tool call arguments"},
  };
}

std::string hostileReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hostileQuote(const std::string& s) { return "'" + s + "'"; }

// The request bodies the gateway answered with a turn, in order.
std::vector<Json> hostileTurnBodies(const std::string& requestsFile) {
  std::vector<Json> out;
  std::ifstream in(requestsFile, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    Json r = Json::parse(line, nullptr, false);
    if (r.is_object() && r.value("answer", "").starts_with("turn")) out.push_back(std::move(r["body"]));
  }
  return out;
}

// The text of the output answering callID in a request, or "".
std::string hostileOutputFor(const Json& body, const std::string& callID) {
  if (!body.contains("input")) return "";
  for (const Json& item : body["input"]) {
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == callID) {
      const Json& out = item["output"];
      return out.is_string() ? out.get<std::string>() : out.dump();
    }
  }
  return "";
}

TEST(HostileArguments, EveryUnreadableCallIsAnsweredAndTheRequestsStaySmall) {
  const testing::TempDir tmp("scripted-hostile");
  const std::string& dir = tmp.Str();
  const std::string work = dir + "/work";
  fs::create_directories(work);
  std::ofstream(dir + "/gitconfig") << "[user]\n\tname = U\n\temail = u@example.invalid\n";
  const std::string env =
      "GIT_CONFIG_GLOBAL=" + hostileQuote(dir + "/gitconfig") + " GIT_CONFIG_NOSYSTEM=1 ";
  std::ofstream(work + "/ok.txt") << "fine\n";
  testing::Sh("cd " + hostileQuote(work) + " && " + env + "sh -c 'git init -q && git add -A && git commit -q -m init'");

  // Each text twice in a row: the first answer is asked again, the second
  // is taken in with its call answered by the parse error. A good call
  // follows, so the failures never run long enough to stop the run.
  const auto rows = hostileArgumentTexts();
  Json turns = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const char* attempt : {"asked_again", "answered"}) {
      turns.push_back({{"output",
                        Json::array({{{"type", "function_call"},
                                      {"call_id", fmt::format("c{}_{}", i, attempt)},
                                      {"name", "read_file"},
                                      {"arguments", rows[i].text}}})}});
    }
    turns.push_back({{"output", Json::array({{{"type", "function_call"},
                                               {"call_id", fmt::format("c{}_ok", i)},
                                               {"name", "read_file"},
                                               {"arguments", {{"query", "ok.txt"}}}}})}});
  }
  turns.push_back({{"output", Json::array({{{"type", "message"}, {"text", "gave up on those calls"}}})}});
  const Json script = {{"prompt", "read the file"},
                       {"settings", {{"retry_initial_delay_ms", 0}, {"retry_max_delay_ms", 0}}},
                       {"turns", turns}};
  std::ofstream(dir + "/script.json", std::ios::binary) << script.dump();

  const std::string requests = dir + "/requests.jsonl";
  const testing::CommandResult ran =
      testing::Sh(env + hostileQuote(VORLAN_SCRIPTED_RUN) + " --workspace " + hostileQuote(work) + " --script " +
                  hostileQuote(dir + "/script.json") + " --home " + hostileQuote(dir + "/home") + " --requests " +
                  hostileQuote(requests) + " >/dev/null 2>" + hostileQuote(dir + "/err.txt") + "; echo $?");
  const std::string err = hostileReadFile(dir + "/err.txt");
  EXPECT_EQ(ran.out, "0\n") << "the program died or failed: " << err.substr(0, 2000);

  const std::vector<Json> bodies = hostileTurnBodies(requests);
  ASSERT_EQ(bodies.size(), 3 * rows.size() + 1) << err.substr(0, 2000);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The request after the answered call carries its error, not the call
    // asked again.
    const Json& after = bodies[3 * i + 2];
    const std::string answer = hostileOutputFor(after, fmt::format("c{}_answered", i));
    EXPECT_THAT(answer, HasSubstr(rows[i].answerSays)) << answer.substr(0, 600);
    EXPECT_LT(answer.size(), 4096u);
    EXPECT_EQ(hostileOutputFor(after, fmt::format("c{}_asked_again", i)), "");
  }
  for (size_t n = 1; n < bodies.size(); ++n) {
    EXPECT_LT(bodies[n].dump().size(), bodies[n - 1].dump().size() + 8192) << "request " << n + 1 << " grew too much";
  }
}

}  // namespace
}  // namespace vorlan::scripted
