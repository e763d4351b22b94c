// The desktop capture through the whole engine: a scripted turn calls
// "os_screenshot_desktop" on the real tool family (on a private Xvfb), and
// the next request carries the delivered image and the capture's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "agent/defaults/defaults.h"
#include "agent/agent_test_home.h"
#include "agent/testing/scripted_model.h"
#include "context/context.h"
#include "glimt/native/libnutcore/shim/test_display.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {

namespace {

namespace cst = vorlan::agent::testing;

TEST(ComputerUseThroughTheEngine, ADesktopCaptureReachesTheNextRequestAsAnImage) {
  // The expected caption follows from this width: a 1366x768 screen delivered 1280 wide gets
  // height 768 * 1280 / 1366 = 719.6, cut to the 719 checked below. A screen size that needed no
  // scaling would leave that step untested.
  glimt::testdisplay::Server display("1366x768x24", false);
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  // The value is copied into a string because setenv may invalidate the pointer getenv returned.
  // An empty optional means the variable was unset, which the end of the test restores as unset
  // rather than as an empty value.
  std::optional<std::string> oldDisplay;
  if (const char* d = std::getenv("DISPLAY")) oldDisplay = d;
  setenv("DISPLAY", display.Name().c_str(), 1);

  FakeHome home;
  home.AuthJSON(R"({"token": "tok-capture"})");
  vorlan::testing::ResponsesFake fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; });
  ASSERT_TRUE(fake.Start().has_value());
  auto agent = NewWithSeams(DefaultSeams(), home.Workspace(), home.Load(),
                            {WithBaseURL(fake.base_url()), WithSkipMCP(true), WithAppContext(context::NewContext())});
  AgentTestPeer::PlainPromptForTests(*agent);
  // Both replies are queued before the run. The first asks for the tool, so the engine runs the
  // capture and sends a second request with its result; the second is plain text and ends the
  // turn.
  cst::ScriptedReply("resp_1").FunctionCall("c1", "os_screenshot_desktop", "{}").PushTo(fake);
  cst::ScriptedReply("resp_2").Text("I see the desktop.").PushTo(fake);
  auto [text, err] = agent->RunStreaming(base::Context::Background(), "vexil", "look at the screen", {});
  ASSERT_FALSE(err) << err->Message();
  auto bodies = fake.Bodies();
  // Fatal, because bodies[1] is indexed below: body 0 carries the prompt, body 1 what the tool
  // delivered.
  ASSERT_GE(bodies.size(), 2u);
  bool image = false, caption = false;
  for (const auto& item : bodies[1]["input"]) {
    // The image comes once: the call's text output does not carry it.
    if (item.value("type", "") == "function_call_output") {
      EXPECT_EQ(item.dump().find("base64"), std::string::npos) << item.dump().substr(0, 300);
    }
    // Items without a content array, such as calls and their outputs, hold no image or text parts
    // to look at.
    if (!item.contains("content") || !item["content"].is_array()) continue;
    for (const auto& part : item["content"]) {
      if (part.value("type", "") == "input_image" &&
          part.value("image_url", "").starts_with("data:image/png;base64,iVBOR")) {
        image = true;
      }
      if (part.value("type", "") == "input_text" &&
          part.value("text", "").find("- delivered size: 1280x719") != std::string::npos) {
        caption = true;
      }
    }
  }
  EXPECT_TRUE(image) << bodies[1]["input"].dump().substr(0, 2000);
  EXPECT_TRUE(caption) << bodies[1]["input"].dump().substr(0, 2000);
  agent->Close();
  if (oldDisplay) {
    setenv("DISPLAY", oldDisplay->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace vorlan::agent
