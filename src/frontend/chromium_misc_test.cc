// The window's small parts in Debian's chromium (testdata/scenarios_page_misc.mjs)
// against the real application: the phone link's switch and status while a
// loopback account service relays and drops its connection, the update
// notice downloading from a loopback TLS server, and voice input, with
// chromium's fake microphone playing a WAV file into the realtime
// transcription session and a loopback transcription service answering,
// or with no microphone at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "desktop/app/app.h"
#include "desktop/app/envelope.h"
#include "frontend/chromium_fixture_test_support.h"
#include "http/transport/transport.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace vorlan::frontend::misctest {
namespace {

namespace fs = std::filesystem;
using chromiumtest::Slurp;
using chromiumtest::Spit;
using testing::Reply;
using testing::WsMessage;
using testing::WsScript;

std::vector<std::string> Strings(const base::Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

class MiscChromium : public chromiumtest::FrontendChromium {
 protected:
  void SetUp() override {
    FrontendChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // No model is asked for anything here.
    Save("VORLAN_DESKTOP_INFERENCE", "http://127.0.0.1:9");
    Save("TMPDIR", (base_ / "tmp").string());
    fs::create_directories(base_ / "tmp");
    WriteConfig("");
  }
  void WriteConfig(const std::string& extra) {
    Spit(home_ / ".vorlan/config.toml", extra + "[api]\nbase_url = \"" + account_.url() + "\"\n");
  }
};

// The account service's relay takes the desktop's first connection and
// closes it once the desktop has introduced itself; the link backs off and
// connects again; the switch off stops it. The page follows every step
// from the status events alone.
TEST_F(MiscChromium, ThePhoneLinksSwitchAndStatusFollowTheRelay) {
  auto relay = account_.WebSocket("/mobile/control/ws");
  relay.Push(WsScript().Then({}).Then({}).Close(4000, "service restarting"));
  WsScript stays;
  stays.Respond([](const WsMessage&) { return std::vector<WsMessage>{}; });
  relay.Push(std::move(stays));
  StartProgram();
  base::Json r = Drive("misc_phone_link");
  EXPECT_EQ(r["before"]["checked"], false) << r.dump(2);
  EXPECT_EQ(r["before"]["status"], "Off.");
  EXPECT_EQ(r["connected"]["checked"], true);
  EXPECT_EQ(r["connected"]["status"], "Connected: your phone can reach this desktop.");
  const auto log = Strings(r["connected"]["log"]);
  ASSERT_GE(log.size(), 5u) << r.dump(2);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"starting", "connected", "disconnected", "error: websocket: close 4000: service restarting"}))
      << r.dump(2);
  EXPECT_EQ(log.back(), "connected");
  EXPECT_EQ(r["stopped"]["checked"], false);
  EXPECT_EQ(r["stopped"]["connected"], "false");
  EXPECT_EQ(Strings(r["stopped"]["log"]).back(), "stopped") << r.dump(2);
  EXPECT_EQ(r["stopped"]["status"], "Off.") << r.dump(2);
  // Two connections, each carrying the account's token in its address and
  // introducing the desktop first.
  auto conns = relay.Connections();
  ASSERT_EQ(conns.size(), 2u);
  for (const auto& c : conns) {
    EXPECT_NE(c.handshake.target.find("token=tok-frontend"), std::string::npos) << c.handshake.target;
    ASSERT_FALSE(c.received.empty());
    EXPECT_EQ(base::Json::parse(c.received[0].data).value("method", ""), "mobileControl.initialize");
  }
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return relay.Connections().size() == 2 && relay.Connections()[1].ended; }));
  // The switch is the configuration file's, and the page wrote only it.
  const std::string cfg = Slurp(home_ / ".vorlan/config.toml");
  EXPECT_NE(cfg.find("on_the_go_enabled = false"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(account_.url()), std::string::npos) << cfg;
  std::vector<std::string> saves;
  for (const auto& b : Bodies("/api/SaveAgentConfig")) saves.push_back(b.dump());
  EXPECT_EQ(saves, (std::vector<std::string>{R"({"agentConfig":{"on_the_go_enabled":true}})",
                                             R"({"agentConfig":{"on_the_go_enabled":false}})"}));
}

// The notice shows the announced update; "Update and restart" downloads it
// from a TLS server with the progress drawn, stages it and restarts.
TEST_F(MiscChromium, TheUpdateNoticeDownloadsWithProgressAndRestarts) {
  const fs::path zipsrc = base_ / "zipsrc";
  fs::create_directories(zipsrc / "pkg");
  Spit(zipsrc / "pkg/vorlan", "#!/bin/sh\necho new\n");
  ASSERT_EQ(chromiumtest::Sh("cd " + chromiumtest::Quote(zipsrc.string()) + " && zip -qr " +
                                 chromiumtest::Quote((base_ / "u.zip").string()) + " . && echo done"),
            "done\n");
  const std::string archive = Slurp(base_ / "u.zip");
  ASSERT_GT(archive.size(), 2u);
  testing::HttpServer downloads(testing::HttpServer::Options{.tls = true});
  ASSERT_TRUE(downloads.Start().has_value());
  http::transport::SetExtraRootCAs(downloads.ca_pem());
  // The first half at once, the rest once the page has drawn the first.
  testing::Gate rest;
  testing::SseStream body;
  const size_t half = archive.size() / 2;
  body.Chunk(archive.substr(0, half)).Chunk(archive.substr(half), rest).WithContentLength();
  downloads.Route("GET", "/u.zip").Push(Reply::Text(404, "not here"));
  downloads.Route("GET", "/u.zip").Push(Reply::Stream(body).WithHeader("Content-Type", "application/zip"));
  account_.Route("GET", "/desktop/latest")
      .Push(Reply::Json(200, {{"latest", "0.0.16"}, {"should_update", true}, {"download_url", downloads.url() + "/u.zip"}}));

  const fs::path exe = base_ / "install/vorlan";
  Spit(exe, "old\n");
  auto quits = std::make_shared<std::atomic<int>>(0);
  prepare_ = [exe, quits, rest](desktop::app::App& app) mutable {
    app.Updates().executablePath = [exe]() -> base::Result<std::string> { return exe.string(); };
    app.updateQuit = [quits] { quits->fetch_add(1); };
    app.testRoutes["/api/MiscOpenDownloadGate"] = [rest](const desktop::shell::Request&, desktop::shell::Response& w) mutable {
      rest.Open();
      desktop::app::writeJSON(w, base::OrderedJson{{"ok", true}});
    };
  };
  StartProgram();
  base::Json r = Drive("misc_update");
  EXPECT_EQ(Strings(r["offered"]), (std::vector<std::string>{"Vorlan 0.0.16 is available (you have 0.0.15).",
                                                             "Update and restart", "Later"}))
      << r.dump(2);
  EXPECT_EQ(Strings(r["failed"]), (std::vector<std::string>{"Vorlan 0.0.16 is available (you have 0.0.15).",
                                                            "The update failed: download failed with status 404",
                                                            "Try again", "Later"}))
      << r.dump(2);
  const double percent = 100.0 * static_cast<double>(half) / static_cast<double>(archive.size());
  EXPECT_NEAR(r["progress"]["value"].get<double>(), percent, 0.01) << r.dump(2);
  EXPECT_EQ(r["progress"]["text"], fmt::format("{}% of {} bytes", static_cast<int>(percent), archive.size()));
  EXPECT_EQ(Strings(r["staged"]),
            (std::vector<std::string>{"Vorlan 0.0.16 is staged. Restarting into it…"}));
  EXPECT_EQ(Strings(r["states"]), (std::vector<std::string>{"", "available", "installing", "install-failed", "installing", "installed"})) << r.dump(2);
  EXPECT_EQ(body.WaitDone(std::chrono::seconds(10)), testing::StreamOutcome::kCompleted);
  // Restarted into the staged update: the helper waits for this process to
  // end before it replaces the executable, which is untouched meanwhile.
  EXPECT_TRUE(vorlan::testing::Eventually([&] { return quits->load() == 1; }));
  EXPECT_EQ(Slurp(exe), "old\n");
  int helpers = 0;
  for (const auto& e : fs::recursive_directory_iterator(base_ / "tmp")) {
    if (e.path().filename() == "apply-update.sh") {
      ++helpers;
      EXPECT_NE(Slurp(e.path()).find(exe.string()), std::string::npos);
    }
  }
  EXPECT_EQ(helpers, 1);
  EXPECT_EQ(Bodies("/api/PerformUpdate").size(), 2u);
  EXPECT_EQ(Bodies("/__vorlan/call/RestartApp").size(), 1u);
}

// The suite's chromium has no microphone: the button says so, the box keeps
// its text and no transcription session is started.
TEST_F(MiscChromium, VoiceWithoutAMicrophoneSaysSo) {
  StartProgram();
  base::Json r = Drive("misc_voice_no_microphone");
  EXPECT_EQ(r["devices"], 0) << r.dump(2);
  EXPECT_EQ(r["message"], "No microphone was found. Connect one and try again.") << r.dump(2);
  EXPECT_EQ(r["phase"], "idle");
  EXPECT_EQ(r["box"], "keep me");
  EXPECT_TRUE(Bodies("/api/StartRealtimeTranscription").empty());
}

// Tab, Enter and Escape alone: the update notice put away, the microphone
// tried, the phone link switched on and off.
TEST_F(MiscChromium, TheNoticeTheMicrophoneAndTheSwitchByKeyboardAlone) {
  account_.Route("GET", "/desktop/latest")
      .Push(Reply::Json(200, {{"latest", "0.0.16"}, {"should_update", true}, {"download_url", "https://d.invalid/u.zip"}}));
  WsScript stays;
  stays.Respond([](const WsMessage&) { return std::vector<WsMessage>{}; });
  account_.WebSocket("/mobile/control/ws").Push(std::move(stays));
  StartProgram();
  base::Json r = Drive("misc_keyboard");
  EXPECT_EQ(r["reachedLater"], true) << r.dump(2);
  EXPECT_EQ(r["reachedVoice"], true);
  EXPECT_EQ(r["voiceMessage"], "No microphone was found. Connect one and try again.");
  EXPECT_EQ(r["focusAfterVoice"], "voice");
  EXPECT_EQ(r["reachedSwitch"], true);
  EXPECT_EQ(r["focusAfterOn"], "phone-link-switch");
  EXPECT_EQ(r["switchAfter"], "false");
  EXPECT_EQ(r["back"], true);
  EXPECT_TRUE(Bodies("/api/PerformUpdate").empty());
  EXPECT_EQ(Bodies("/api/SaveAgentConfig").size(), 2u);
}

// A WAV file: a second of a 440 Hz tone, 48 kHz mono 16-bit.
std::string ToneWAV() {
  const uint32_t rate = 48000, n = rate;
  std::string data;
  for (uint32_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * i / rate)));
    data.push_back(static_cast<char>(v & 0xff));
    data.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  return "RIFF" + le(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
}

// A chromium of its own whose fake microphone plays the tone.
class VoiceChromium : public MiscChromium {
 protected:
  static void SetUpTestSuite() {
    if (!chromiumtest::HaveNode() || !fs::exists(chromiumtest::PlaywrightDir())) return;
    const std::string tone = wavDir().emplace("voice").Write("tone.wav", ToneWAV());
    own() = std::make_unique<browseruse::testfixture::Chromium>(
        std::vector<std::string>{"--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                                 "--use-file-for-fake-audio-capture=" + tone});
    browser_ = own().get();
  }
  static void TearDownTestSuite() {
    browser_ = nullptr;
    own().reset();
    wavDir().reset();
  }
  static std::unique_ptr<browseruse::testfixture::Chromium>& own() {
    static std::unique_ptr<browseruse::testfixture::Chromium> b;
    return b;
  }
  static std::optional<vorlan::testing::TempDir>& wavDir() {
    static std::optional<vorlan::testing::TempDir> dir;
    return dir;
  }
};

// The words the service hears go into the box as they come: a first word
// while the sound streams, the whole sentence once it is committed.
TEST_F(VoiceChromium, SpokenWordsGoIntoThePromptBox) {
  testing::HttpServer service;
  ASSERT_TRUE(service.Start().has_value());
  Save("VORLAN_DESKTOP_INFERENCE", service.url());
  auto realtime = service.WebSocket("/realtime");
  auto appends = std::make_shared<std::atomic<int>>(0);
  WsScript s;
  s.Respond([appends](const WsMessage& m) {
    auto j = base::Json::parse(m.data, nullptr, false);
    const std::string type = j.is_object() ? j.value("type", "") : "";
    std::vector<WsMessage> out;
    auto event = [&](base::Json e) { out.push_back(WsMessage::Text(e.dump())); };
    if (type == "input_audio_buffer.append" && appends->fetch_add(1) == 0) {
      event({{"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", "i1"}, {"delta", "Hello"}});
    } else if (type == "input_audio_buffer.commit") {
      event({{"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", "i1"}, {"delta", " from the"}});
      event({{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", "i1"},
             {"transcript", "Hello from the microphone."}});
    }
    return out;
  });
  realtime.Push(std::move(s));
  StartProgram();
  base::Json r = Drive("misc_voice");
  EXPECT_EQ(r["recording"]["pressed"], "true") << r.dump(2);
  EXPECT_EQ(r["recording"]["label"], "Stop and transcribe");
  EXPECT_EQ(r["box"], "Please Hello from the microphone.") << r.dump(2);
  EXPECT_EQ(r["message"], base::Json::array());
  EXPECT_EQ(r["label"], "Speak");
  EXPECT_EQ(r["sendable"], true);

  auto conns = realtime.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].handshake.headers.Get("Authorization"), "Bearer tok-frontend");
  EXPECT_NE(conns[0].handshake.target.find("intent=transcription"), std::string::npos);
  // The setup first, then the sound in order, the commit last: the sound is
  // the tone, 16-bit at 24 kHz, not silence.
  ASSERT_GE(conns[0].received.size(), 3u);
  std::vector<std::string> types;
  std::string pcm;
  for (const auto& m : conns[0].received) {
    auto j = base::Json::parse(m.data);
    types.push_back(j.value("type", ""));
    if (types.back() == "input_audio_buffer.append") {
      auto bytes = base::DecodeBase64(j.value("audio", ""));
      ASSERT_TRUE(bytes.has_value()) << j.dump().substr(0, 80);
      pcm += *bytes;
    }
  }
  EXPECT_EQ(types.front(), "transcription_session.update");
  EXPECT_EQ(types.back(), "input_audio_buffer.commit");
  for (size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "input_audio_buffer.append") << i;
  ASSERT_EQ(pcm.size() % 2, 0u);
  int loud = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | (static_cast<uint8_t>(pcm[i + 1]) << 8));
    loud += std::abs(v) > 4000;
  }
  EXPECT_GT(loud, 1000) << pcm.size() << " bytes of sound";
  // The session was closed once the words were in.
  EXPECT_TRUE(realtime.WaitForEnded(1, std::chrono::seconds(30)));
  EXPECT_GE(Bodies("/api/StopRealtimeTranscription").size(), 1u);
}

// Without a realtime endpoint the clip goes to the one-shot route: the
// service gets the recorded sound as the form's file, and its streamed text
// lands in the box.
TEST_F(VoiceChromium, WithoutRealtimeTheClipIsTranscribedWhole) {
  testing::HttpServer service;
  ASSERT_TRUE(service.Start().has_value());
  Save("VORLAN_DESKTOP_INFERENCE", service.url());
  service.WebSocket("/realtime").Push(WsScript().Reject(404, "no realtime here"));
  testing::SseStream words;
  words.Chunk(testing::SseData({{"type", "transcript.text.delta"}, {"delta", "Tidy"}}))
      .Chunk(testing::SseData({{"type", "transcript.text.delta"}, {"delta", " the notes"}}))
      .Chunk(testing::SseData({{"type", "transcript.text.done"}, {"text", "Tidy the notes."}}));
  service.Route("POST", "/audio/transcriptions").Push(Reply::Stream(words));
  StartProgram();
  base::Json r = Drive("misc_voice_clip");
  EXPECT_EQ(r["box"], "Tidy the notes.") << r.dump(2);
  EXPECT_EQ(r["message"], base::Json::array());
  std::vector<testing::Request> got;
  for (auto& q : service.Requests()) {
    if (q.path == "/audio/transcriptions") got.push_back(q);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok-frontend");
  EXPECT_EQ(got[0].Header("Accept"), "text/event-stream");
  const std::string& body = got[0].body;
  EXPECT_NE(body.find("name=\"file\"; filename=\"prompt.webm\""), std::string::npos) << body.substr(0, 300);
  EXPECT_NE(body.find("gpt-4o-mini-transcribe"), std::string::npos);
  // A recorded WebM clip, not an empty part.
  EXPECT_NE(body.find("\x1a\x45\xdf\xa3"), std::string::npos);
  EXPECT_GT(body.size(), 1000u);
}

}  // namespace
}  // namespace vorlan::frontend::misctest
