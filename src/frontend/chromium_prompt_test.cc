// The prompt box, the queue of a running thread and the answer cards in
// Debian's chromium (testdata/scenarios_prompt.mjs), against the real
// application, route table and bindings, with the scripted gateway as the
// model and a real git workspace. The attachment picker is the test host's
// shell answering as a user would; drops come as the window's event.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "browseruse/chromium_fixture.h"
#include "desktop/app/app.h"
#include "frontend/chromium_fixture_test_support.h"
#include "frontend/testhost/test_host.h"
#include "scripted/gateway.h"
#include "scripted/script.h"
#include "testing/http_server.h"
#include "testing/one_pixel_png.h"

namespace vorlan::frontend::prompt_test {
namespace {

namespace fs = std::filesystem;
using testhost::EventLog;
using testhost::HostShell;
using testhost::TestHost;

// The value the secret scenario types (scenarios_prompt.mjs).
constexpr const char* kSecretValue = "sk_test_51Hq-secret-VALUE-9f3c";

// A 1x1 GIF beside the PNG: thumbnails that load.
const std::string kGIFBytes = [] {
  const unsigned char b[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
                             0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}();

using chromiumtest::Slurp;
using chromiumtest::Spit;

using chromiumtest::PickerShell;

// The chromium fixture with a window shell whose file picker answers what
// the test set.
class PromptChromium : public chromiumtest::FrontendChromium {
 protected:
  void Start(const std::string& script) {
    make_shell_ = [](std::shared_ptr<EventLog> events) { return std::make_shared<PickerShell>(std::move(events)); };
    StartGateway(script);
    StartProgram();
  }
  PickerShell& Picker() { return static_cast<PickerShell&>(*program_->shell); }
  // The first run's request hangs for the whole case, the second answers
  // "second done". On a slow machine the second thread comes after the
  // default first-response limit (10 s), whose retry would take its turn.
  void StartWithAFirstRunThatHangs() {
    prepare_ = [](desktop::app::App& app) {
      app.Runtimes().localAgentOptions.push_back(
          agent::WithModelCallTimings({.idleStreamLimit = std::chrono::minutes(10),
                                       .firstResponseTimeout = std::chrono::minutes(10)}));
    };
    Start(R"({"turns": [{"fault": "hang"}, {"output": [{"type": "message", "text": "second done"}]}]})");
  }
};

// The user content parts of every turn of the run the gateway served (not
// the side calls, such as the text predictions, which quote the draft).
std::vector<base::Json> UserParts(const scripted::Gateway& g) {
  std::vector<base::Json> parts;
  for (const auto& r : g.Log()) {
    if (!r.answer.starts_with("turn ")) continue;
    if (!r.body.is_object() || !r.body.contains("input") || !r.body["input"].is_array()) continue;
    for (const auto& item : r.body["input"]) {
      if (item.value("role", "") != "user" || !item.contains("content")) continue;
      const auto& c = item["content"];
      if (c.is_string()) parts.push_back({{"type", "input_text"}, {"text", c}});
      if (c.is_array()) {
        for (const auto& p : c) parts.push_back(base::Json::parse(p.dump()));
      }
    }
  }
  return parts;
}

TEST_F(PromptChromium, MentionsAndAttachmentsGoWithThePromptAndEachTooLargeOneIsRefused) {
  Spit(workspace_ / "shot.png", vorlan::testing::kOnePixelPNG);
  Spit(workspace_ / "pic.gif", kGIFBytes);
  {
    std::ofstream huge(workspace_ / "huge.png", std::ios::binary);
    huge.seekp((21 << 20) - 1);
    huge.put('\0');
  }
  Start(R"({"turns": [{"output": [{"type": "message", "text": "Seen the files."}]}]})");
  Picker().SetFiles({(workspace_ / "notes.txt").string(), (workspace_ / "shot.png").string()});
  base::Json r = Drive("composer");
  ASSERT_TRUE(r.value("ok", false));
  // The popup followed the typing and the mention became a chip in the text.
  ASSERT_TRUE(r["mentionResults"].is_array() && !r["mentionResults"].empty()) << r.dump(2);
  EXPECT_EQ(r["mentionResults"][0], "notes.txt") << r.dump(2);
  EXPECT_EQ(r["mentionActive"], "notes.txt");
  EXPECT_EQ(r["afterMention"], "compare @notes.txt ");
  EXPECT_EQ(r["mentionChips"], base::Json::array({"@notes.txt"}));
  EXPECT_EQ(r["mentionTimeout"], "The file search took too long.");
  // The picker, a drop on the box, a pasted image; the drop elsewhere is not
  // taken; the two too large are refused with the reason.
  EXPECT_EQ(Picker().Titles(), std::vector<std::string>{"Attach Files"});
  const base::Json chips = r["chips"];
  ASSERT_EQ(chips.size(), 6u) << chips.dump(2);
  auto chip = [&](const std::string& name) {
    for (const auto& c : chips) {
      if (c["name"] == name) return c;
    }
    return base::Json();
  };
  EXPECT_EQ(chip("notes.txt")["state"], "ready");
  EXPECT_EQ(chip("notes.txt")["thumb"], false);
  for (const char* image : {"shot.png", "pic.gif", "pasted.png"}) {
    EXPECT_EQ(chip(image)["state"], "ready") << image;
    EXPECT_EQ(chip(image)["thumb"], true) << image << " has no thumbnail that loaded";
  }
  EXPECT_EQ(chip("huge.png")["state"], "failed");
  EXPECT_NE(chip("huge.png").value("error", "").find("too large"), std::string::npos) << chips.dump(2);
  EXPECT_EQ(chip("big-paste.png")["state"], "failed");
  EXPECT_NE(chip("big-paste.png").value("error", "").find("21.0 MB"), std::string::npos) << chips.dump(2);
  EXPECT_EQ(r["chipsLeft"], base::Json::parse(R"(["notes.txt", "shot.png", "pic.gif", "pasted.png"])"));
  // Sent as SendPrompt takes them: three images, one file path.
  EXPECT_EQ(r["sent"]["prompt"], "compare @notes.txt with the picture");
  EXPECT_EQ(r["sent"]["images"], base::Json::parse(R"(["data:image/png;base64,", "data:image/gif;base64,", "data:image/png;base64,"])"));
  EXPECT_EQ(r["sent"]["filePaths"], base::Json::array({(workspace_ / "notes.txt").string()}));
  EXPECT_EQ(r["sent"]["launch"]["mode"], "manual") << r.dump(2);
  EXPECT_EQ(r["afterSend"]["prompt"], "");
  EXPECT_EQ(r["afterSend"]["chips"], 0);
  // The model got the text with the attached file named, and the images.
  int images = 0;
  bool named = false;
  for (const auto& p : UserParts(*gateway_)) {
    images += p.value("type", "") == "input_image";
    const std::string text = p.value("text", "");
    named = named || text.find("compare @notes.txt with the picture\n\nAttached files:\n- " + (workspace_ / "notes.txt").string()) !=
                         std::string::npos;
  }
  EXPECT_EQ(images, 3);
  EXPECT_TRUE(named);
  EXPECT_TRUE(gateway_->Problems().empty());
}

TEST_F(PromptChromium, GhostTextIsAskedOneAtATimeTabTakesItTypingDismissesIt) {
  Start(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  base::Json r = Drive("ghost");
  ASSERT_TRUE(r.value("ok", false));
  const std::string ghost = r.value("ghost", "");
  ASSERT_FALSE(ghost.empty()) << r.dump(2);
  EXPECT_EQ(r["maxInFlight"], 1) << r.dump(2);
  EXPECT_NE(r["ghostColour"], r["textColour"]);
  EXPECT_EQ(r["afterTab"], "summarise the notes in docs/" + ghost);
  EXPECT_EQ(r["focusAfterTab"], "prompt");
  EXPECT_TRUE(r.value("finalText", "").starts_with("summarise the notes in docs/" + ghost + " and (")) << r.dump(2);
  EXPECT_TRUE(r.value("finalText", "").ends_with("x")) << r.dump(2);
  // The first suggestion shown, then taken; the second (for the text taken)
  // shown, then dismissed by typing; each under its own token. A request
  // whose answer came after the text had moved on is dropped unshown
  // ("stale") and left out here.
  std::vector<std::string> steps, tokens;
  for (const auto& step : r["predictions"]) {
    const std::string route = step[0];
    const base::Json& b = step[1];
    if (b.value("action", "") == "stale") continue;
    const std::string token = b.value("token", "");
    auto at = std::find(tokens.begin(), tokens.end(), token);
    if (at == tokens.end()) at = tokens.insert(tokens.end(), token);
    steps.push_back(route + " " + std::to_string(at - tokens.begin() + 1) +
                    (route == "ResolveTextPrediction"
                         ? std::string(b.value("accepted", false) ? " accepted " : " rejected ") + b.value("action", "")
                         : ""));
  }
  ASSERT_GE(steps.size(), 4u) << r.dump(2);
  steps.resize(4);
  EXPECT_EQ(steps, (std::vector<std::string>{"ShowTextPrediction 1", "ResolveTextPrediction 1 accepted tab",
                                             "ShowTextPrediction 2", "ResolveTextPrediction 2 rejected typed"}))
      << r.dump(2);
  const std::string first = tokens.empty() ? "" : tokens[0];
  EXPECT_TRUE(first.starts_with("tp_")) << first;
}

TEST_F(PromptChromium, QueuedMessagesAreEditedRemovedAndComeBackOnStop) {
  Start(R"({"turns": [{"fault": "hang"}]})");
  base::Json r = Drive("queue");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["sendLabel"], "Queue");
  EXPECT_EQ(r["queued"], base::Json::parse(R"(["also run the tests", "and a message to drop"])"));
  EXPECT_EQ(r["queuedAfterEdit"], base::Json::array({"also run the unit tests"}));
  const base::Json& after = r["afterStop"];
  EXPECT_EQ(after["prompt"], "also run the unit tests\n\ntyped meanwhile") << r.dump(2);
  EXPECT_EQ(after["queued"], 0);
  EXPECT_EQ(after["errors"], base::Json::array()) << "a stop drawn as an error: " << r.dump(2);
  EXPECT_NE(after["finished"].value("text", "").find("Run cancelled."), std::string::npos);
  EXPECT_EQ(after["send"], "Send");
  // The edit and the removal went to the running thread, whole lists.
  const base::Json& bound = r["bound"];
  ASSERT_EQ(bound.size(), 2u) << bound.dump(2);
  for (const auto& b : bound) EXPECT_EQ(b["name"], "SetQueuedUserNudgesForThread");
  EXPECT_EQ(bound[0]["args"][1].size(), 2u);
  EXPECT_EQ(bound[0]["args"][1][0]["message"], "also run the unit tests");
  EXPECT_EQ(bound[1]["args"][1].size(), 1u);
  // Neither queued message reached the model.
  for (const auto& p : UserParts(*gateway_)) {
    EXPECT_EQ(p.value("text", "").find("also run"), std::string::npos) << p.dump();
  }
}

TEST_F(PromptChromium, ASecondThreadStartedWhileAnotherRunsInTheFolderIsToldAndOfferedAWorktree) {
  StartWithAFirstRunThatHangs();
  base::Json r = Drive("sharedFolder");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  EXPECT_EQ(r["firstHasNotice"], 0);
  EXPECT_EQ(r["notices"], 1) << r.dump(2);
  const std::string text = r["notice"].value("text", "");
  EXPECT_NE(text.find("running in this folder too"), std::string::npos) << text;
  EXPECT_NE(text.find("worktree"), std::string::npos) << text;
  EXPECT_EQ(r["notice"]["button"], "New thread in a worktree…");
  EXPECT_EQ(r["notice"]["after"], "turn-user") << "the notice follows the prompt it concerns";
  EXPECT_EQ(r["chooser"], base::Json::parse(R"({"worktree": true, "branchField": true})")) << r.dump(2);
  EXPECT_NE(r.value("secondThread", ""), "") << r.dump(2);
  EXPECT_EQ(r["focusAfterEnd"], true) << "the run's end took the keyboard from the open chooser";
}

TEST_F(PromptChromium, AFirstPromptsLateAnswerLeavesTheNextNewThreadsBoxAlone) {
  StartWithAFirstRunThatHangs();
  base::Json r = Drive("lateFirstAnswer");
  ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
  ASSERT_NE(r.value("firstThread", ""), "") << r.dump(2);
  EXPECT_EQ(r["afterFirstsEvent"], 0) << "the first thread's later event took the new thread's view";
  EXPECT_EQ(r["box"], "a second job") << "the first prompt's answer emptied the new thread's box";
  EXPECT_NE(r.value("run", "").find("a second job"), std::string::npos) << r.dump(2);
}

TEST_F(PromptChromium, ASecretTypedInItsFormReachesTheToolAndNothingElse) {
  base::OrderedJson call = {{"type", "function_call"},
                            {"call_id", "call_secret"},
                            {"name", "request_secrets"},
                            {"arguments",
                             {{"message", "The checkout tests need one key:\nSTRIPE_KEY: charges the test payments"},
                              {"secret_keys", {"STRIPE_KEY"}}}}};
  base::OrderedJson script = {{"turns", {{{"output", {call}}}, {{"output", {{{"type", "message"}, {"text", "Done."}}}}}}}};
  Start(script.dump());
  base::Json r = Drive("secretRun");
  ASSERT_TRUE(r.value("ok", false));
  EXPECT_EQ(r["card"]["fields"], base::Json::parse(R"([["STRIPE_KEY", "password"]])")) << r.dump(2);
  EXPECT_EQ(r["card"]["focused"], "STRIPE_KEY");
  EXPECT_NE(r["card"].value("message", "").find("STRIPE_KEY: charges the test payments"), std::string::npos);
  EXPECT_EQ(r["shownWhileTyping"], false);
  EXPECT_EQ(r["trace"], base::Json::parse(R"({"html": false, "inputs": false, "storage": false})"));
  // Named for the thread whose run asked.
  ASSERT_EQ(r["bound"].size(), 1u) << r.dump(2);
  EXPECT_FALSE(r["bound"][0].value("thread", "").empty()) << r.dump(2);
  r["bound"][0].erase("thread");
  EXPECT_EQ(r["bound"], base::Json::parse(R"([{"name": "SendSecretResponseForThread", "id": "fc_call_secret", "keys": ["STRIPE_KEY"], "cancelled": false}])"))
      << r.dump(2);
  EXPECT_NE(r.value("run", "").find("Done."), std::string::npos) << r.dump(2);
  // The tool's output carried the value to the model; no event, log line or
  // file under the home or data folders holds it.
  bool reached = false;
  for (const auto& req : gateway_->Log()) reached = reached || req.body.dump().find(kSecretValue) != std::string::npos;
  EXPECT_TRUE(reached);
  for (const auto& e : program_->events->All()) EXPECT_EQ(e.find(kSecretValue), std::string::npos) << e;
  for (const auto& l : program_->shell->Logs()) EXPECT_EQ(l.find(kSecretValue), std::string::npos) << l;
  for (const auto& dir : {home_, base_ / "data", workspace_}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      EXPECT_EQ(Slurp(it->path()).find(kSecretValue), std::string::npos) << it->path();
    }
  }
}

TEST_F(PromptChromium, EachCardShowsWhatWillHappenAndAnswersItsOwnThreadByKeyboard) {
  Start(R"({"turns": [{"output": [{"type": "message", "text": "unused"}]}]})");
  base::Json r = Drive("answers");
  ASSERT_TRUE(r.value("ok", false));
  const base::Json& seen = r["seen"];
  // The patch as two per-file diffs, never as its JSON.
  EXPECT_EQ(seen["patch"]["files"], base::Json::parse(R"(["notes.txt +1 −1", "docs/new.md +2 −0"])")) << seen.dump(2);
  EXPECT_EQ(seen["patch"]["added"], base::Json::parse(R"(["+beta\n", "+# New\n", "+text <b>x</b>\n"])"));
  EXPECT_EQ(seen["patch"]["removed"], base::Json::parse(R"(["-alpha\n"])"));
  EXPECT_EQ(seen["patch"]["json"], false);
  EXPECT_EQ(seen["patch"]["markup"], 0);
  EXPECT_EQ(seen["patch"]["focused"], "approve");
  // No folder opened: the project is the one the program started in.
  EXPECT_EQ(seen["shell"], base::Json::array({"$ make test && ./run <x>", "in " + (base_ / "work").string()})) << seen.dump(2);
  EXPECT_EQ(seen["move"], base::Json::parse(R"(["a.txt", "new/b.txt", "a.txt → new/b.txt"])"));
  EXPECT_EQ(seen["access"], base::Json::array({"/etc/hosts", "Why: read file /etc/hosts"}));
  EXPECT_EQ(seen["plan"], base::Json::parse(R"({"heading": "Plan", "items": ["Read notes.txt", "Change it <script>window.__pwned=1</script>"],
                                                "bold": ["notes.txt"], "scripts": 0, "focused": "approve"})"));
  EXPECT_EQ(seen["questionnaire"], base::Json::parse(R"([["radio", "radio", "text"], ["checkbox", "checkbox", "checkbox", "text"], ["text"]])"));
  EXPECT_EQ(seen["other"], "Asked by another thread Open it");
  EXPECT_EQ(seen["secretFields"], base::Json::parse(R"([["A_KEY", "password", "off"], ["B_KEY", "password", "off"]])"));
  EXPECT_EQ(seen["secretLeft"], false);
  EXPECT_EQ(seen["focusAfter"], "prompt");
  // Every answer names the thread whose run asked, the open one's too: no
  // answer goes through the routes that act on whichever thread the
  // application has open. The declined secrets as well.
  for (const auto& c : program_->host->Calls()) EXPECT_FALSE(c.path.starts_with("/api/Send")) << c.path;
  EXPECT_EQ(r["bound"], base::Json::parse(R"([["SendToolConfirmationForThread", "t_a", true, "p1"],
                                              ["SendToolConfirmationForThread", "t_a", false, "s1"],
                                              ["SendToolConfirmationForThread", "t_a", true, "m1"],
                                              ["SendExternalAccessConfirmationForThread", "t_a", false, false, ["/etc/hosts"], "r1"],
                                              ["SendPlanAcceptanceForThread", "t_a", true, "", false],
                                              ["SendQuestionnaireResponseForThread", "t_a", [
                                                {"custom_input": "", "question_text": "Which language?", "selected_option": "C++"},
                                                {"custom_input": "", "question_text": "Which checks?", "selected_option": "lint, e2e"},
                                                {"custom_input": "keep it small", "question_text": "Anything else?", "selected_option": ""}]],
                                              ["SendToolConfirmationForThread", "t_other", true, "o1"],
                                              ["SendSecretResponseForThread", "t_a", "sec1", null, true]])"))
      << r.dump(2);
}

}  // namespace
}  // namespace vorlan::frontend::prompt_test
