// A loopback fake of the inference gateway's transform endpoint for the
// external coding-agent turn. Only tests include this.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/ws_server.h"

namespace vorlan::agent {

// The gateway's transform endpoint as the engine relies on it: each text
// delta of a forwarded raw event comes back as a Responses
// "response.output_text.delta", the raw "message_stop" as
// "response.completed" with the text so far, "transform.end" as
// "transform.ended". The faults change one of these answers.
class FakeTransformGateway {
 public:
  enum class Fault { kNone, kNoAck, kErrorWhileEnding, kNeverComplete, kRefuseDial };

  explicit FakeTransformGateway(Fault fault = Fault::kNone) : fault_(fault) {
    EXPECT_TRUE(server_.Start().has_value());
    vorlan::testing::WsScript script;
    if (fault == Fault::kRefuseDial) {
      script.Reject(503, "transform unavailable");
    } else {
      script.Respond([this](const vorlan::testing::WsMessage& m) { return answer(m); });
    }
    server_.Push(std::move(script));
  }

  std::string BaseURL() const { return "http://" + server_.address() + "/api/"; }

  // What the engine sent, parsed.
  std::vector<base::Json> Received() const {
    std::vector<base::Json> out;
    for (const auto& c : server_.Connections()) {
      for (const auto& m : c.received) {
        auto parsed = base::ParseJSON(m.data);
        out.push_back(parsed ? *parsed : base::Json(m.data));
      }
    }
    return out;
  }
  std::vector<std::string> ReceivedTypes() const {
    std::vector<std::string> out;
    for (const auto& j : Received()) out.push_back(j.is_object() ? j.value("type", "") : "?");
    return out;
  }
  std::vector<vorlan::testing::WsConnection> Connections() const { return server_.Connections(); }
  bool WaitForEnded(std::chrono::nanoseconds limit) const { return server_.WaitForEnded(1, limit); }

 private:
  static vorlan::testing::WsMessage text(const base::Json& j) {
    return vorlan::testing::WsMessage::Text(base::DumpJSON(j));
  }

  std::vector<vorlan::testing::WsMessage> answer(const vorlan::testing::WsMessage& m) {
    auto parsed = base::ParseJSON(m.data);
    if (!parsed || !parsed->is_object()) return {};
    const std::string type = parsed->value("type", "");
    if (type == "transform.end") {
      if (fault_ == Fault::kNoAck) return {};
      if (fault_ == Fault::kErrorWhileEnding) {
        return {vorlan::testing::WsMessage::Text("not json"), text({{"type", "transform.progress"}}),
                text({{"type", "error"}, {"error", {{"message", "gateway broke"}}}})};
      }
      return {text({{"type", "transform.ended"}})};
    }
    if (type != "transform.event") return {};
    const base::Json& ev = (*parsed)["event"];
    const std::string evType = ev.value("type", "");
    if (evType == "content_block_delta" && ev["delta"].value("type", "") == "text_delta") {
      const std::string delta = ev["delta"].value("text", "");
      text_ += delta;
      return {text({{"type", "response.output_text.delta"},
                    {"item_id", "msg_gw"},
                    {"output_index", 0},
                    {"content_index", 0},
                    {"delta", delta}})};
    }
    if (evType == "message_stop" && fault_ != Fault::kNeverComplete) {
      base::Json message = {{"type", "message"},
                            {"id", "msg_gw"},
                            {"status", "completed"},
                            {"role", "assistant"},
                            {"content", {{{"type", "output_text"}, {"text", text_}, {"annotations", base::Json::array()}}}}};
      base::Json response = {{"id", "resp_gw"}, {"object", "response"}, {"status", "completed"}};
      response["output"] = base::Json::array({message});
      return {text({{"type", "response.completed"}, {"response", response}})};
    }
    return {};
  }

  Fault fault_;
  std::string text_;  // io thread only
  vorlan::testing::WsServer server_;
};

}  // namespace vorlan::agent
