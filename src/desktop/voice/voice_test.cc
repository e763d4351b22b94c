/*
 * Tests voice input from address building up to live traffic: the URLs and headers derived from an
 * inference base and account token, the multipart upload body, the realtime session, the one-shot
 * upload route and the local websocket relay. The tests with traffic share a rig that points a
 * Voice at a scripted HTTP server. Its host callbacks read the rig's token and base address when
 * called and record emitted events under a mutex. A test queues replies on a server route, drives
 * Voice, waits for messages or events from other threads, then compares what arrived on either
 * side.
 */
#include "desktop/voice/voice.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/task_group.h"
#include "config/config.h"
#include "desktop/shell/recording_shell.h"
#include "testing/command.h"
#include "testing/malformed_requests.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "websocket/websocket.h"

namespace vorlan::desktop::voice {
namespace {

using namespace std::chrono_literals;

// The base's own path gives way to the endpoint path, so /base and /v9 vanish, while the OpenAI
// and Azure hosts get /v1 whatever path they came with. The upload address drops the query. The
// realtime address keeps it behind intent=transcription, so x=1 survives but a base's own
// intent=other is replaced. Fragments are dropped from both.
TEST(VoiceAddresses, UploadAndRealtimeFromTheInferenceBase) {
  struct Case {
    const char* base;
    const char* upload;
    const char* realtime;
  };
  for (const Case& c : {
           Case{"https://gw.example.com/base?x=1", "https://gw.example.com/audio/transcriptions",
                "wss://gw.example.com/realtime?intent=transcription&x=1"},
           Case{"http://127.0.0.1:8080/v9#frag", "http://127.0.0.1:8080/audio/transcriptions",
                "ws://127.0.0.1:8080/realtime?intent=transcription"},
           Case{"https://api.openai.com/v1", "https://api.openai.com/v1/audio/transcriptions",
                "wss://api.openai.com/v1/realtime?intent=transcription"},
           Case{"https://team.openai.azure.com/openai?intent=other", "https://team.openai.azure.com/v1/audio/transcriptions",
                "wss://team.openai.azure.com/v1/realtime?intent=transcription"},
       }) {
    auto up = transcriptionURLFromBase(c.base);
    ASSERT_TRUE(up.has_value()) << c.base << ": " << up.error().Message();
    EXPECT_EQ(*up, c.upload) << c.base;
    auto rt = realtimeTranscriptionURLFromBase(c.base);
    ASSERT_TRUE(rt.has_value()) << c.base;
    EXPECT_EQ(*rt, c.realtime) << c.base;
  }
  // The two builders accept different schemes: a wss base is refused for the upload, which is an
  // HTTP request, but accepted for realtime.
  EXPECT_EQ(transcriptionURLFromBase("wss://gw.example.com").error().Message(),
            "unsupported inference base URL scheme \"wss\"");
  EXPECT_EQ(realtimeTranscriptionURLFromBase("ftp://gw.example.com").error().Message(),
            "unsupported inference base URL scheme \"ftp\"");
  EXPECT_TRUE(realtimeTranscriptionURLFromBase("wss://gw.example.com").has_value());
  // The space in the host makes the address unparsable. Only the prefix is compared, because the
  // parser's own reason follows it.
  EXPECT_TRUE(transcriptionURLFromBase("http://a b/").error().Message().starts_with(
      "invalid inference base URL \"http://a b/\": "));
}

// The token is trimmed before use: two blanks count as signed out and give the login message,
// while " tok-1 " becomes "Bearer tok-1".
TEST(VoiceHeaders, TheAccountTokenOrTheLoginMessage) {
  auto cfg = config::NewConfig();
  cfg->Properties->Auth.Token = "  ";
  EXPECT_EQ(resolveInferenceTranscriptionHeaders(cfg.get()).error().Message(), "voice input requires a Vorlan login");
  cfg->Properties->Auth.Token = " tok-1 ";
  auto h = resolveInferenceTranscriptionHeaders(cfg.get());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, (std::map<std::string, std::string>{{"Authorization", "Bearer tok-1"}}));
}

TEST(VoiceUpload, TheFormsPartsInOrder) {
  // The explicit length keeps the byte count independent of the contents: four binary bytes, CRLF
  // and "--x" make 9. CRLF followed by two dashes is how a multipart delimiter begins, so the clip
  // must pass through without being escaped or cut there.
  const std::string audio("\x1a\x45\xdf\xa3\r\n--x", 9);
  // A blank file name falls back to prompt.webm, as the expected body below shows; a given name
  // such as clip.ogg is kept.
  auto built = buildVoiceTranscriptionBody("  ", audio);
  ASSERT_TRUE(built);
  const VoiceTranscriptionBody& body = *built;
  ASSERT_TRUE(body.contentType.starts_with("multipart/form-data; boundary="));
  // The boundary differs from call to call, so the expected body is built around the one announced
  // in the content type rather than a fixed text.
  const std::string boundary = body.contentType.substr(body.contentType.find('=') + 1);
  const std::string want = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"prompt.webm\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           audio + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-4o-mini-transcribe\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\ntext\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"stream\"\r\n\r\ntrue\r\n--" +
                           boundary + "--\r\n";
  EXPECT_EQ(body.body, want);
  EXPECT_NE(buildVoiceTranscriptionBody("clip.ogg", audio)->body.find("filename=\"clip.ogg\""), std::string::npos);
  EXPECT_NE(buildVoiceTranscriptionBody("clip.ogg", "")->contentType, body.contentType);  // a fresh boundary
}

// The front end's window events as the application relays them: listeners
// by name, each told of the events of its name.
class FrontendEvents {
 public:
  // Registers a listener under a fresh id and returns the function that removes it. That function
  // captures this, so it must not be called once the FrontendEvents object is gone. Erasing an id
  // that is already gone does nothing, so calling it twice is harmless.
  std::function<void()> Listen(const std::string& name, std::function<void(const base::Json&)> fn) {
    std::lock_guard lock(mu_);
    const int id = ++next_;
    listeners_[id] = {name, std::move(fn)};
    return [this, id] {
      std::lock_guard lock(mu_);
      listeners_.erase(id);
    };
  }
  // Copies the matching listeners under the lock and calls them after releasing it, in order of
  // registration. The mutex is not recursive, so a listener that registered or removed another one
  // while it was held would deadlock. The handlers run on the caller's thread and have returned
  // when Dispatch returns.
  void Dispatch(const std::string& name, const base::Json& payload) {
    std::vector<std::function<void(const base::Json&)>> fns;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, l] : listeners_) {
        if (l.first == name) fns.push_back(l.second);
      }
    }
    for (auto& fn : fns) fn(payload);
  }
  size_t Listeners() {
    std::lock_guard lock(mu_);
    return listeners_.size();
  }

 private:
  // Guards next_ and listeners_.
  std::mutex mu_;
  int next_ = 0;
  // Keyed by the id from Listen, which rises from 1, so iteration follows registration order. The
  // value is the event name and its handler.
  std::map<int, std::pair<std::string, std::function<void(const base::Json&)>>> listeners_;
};

// Voice against a scripted service on the inference address, its relay
// started as the application starts it with the window.
class RealtimeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be up before its address is read for inference_.
    ASSERT_TRUE(server_.Start());
    // The path and query are there to be rewritten: /gw disappears from the requests, and x=1
    // shows up in the realtime target as /realtime?intent=transcription&x=1.
    inference_ = server_.url() + "/gw?x=1";
    VoiceHost host;
    host.version = "0.0.15";
    host.appOrigin = "vorlan://app";
    // Builds a new config with the current token_ on each call, so a test can sign in or out
    // between two calls by assigning token_. The inference address below works the same way.
    host.config = [this] {
      auto cfg = config::NewConfig();
      cfg->Properties->Auth.Token = token_;
      return cfg;
    };
    host.inferenceBaseURL = [this](const config::Config*) { return inference_; };
    // Flattens an event to one string, name, space, payload, so that tests can compare whole event
    // lists. The lock is needed because events may come from task threads while the test reads
    // them.
    host.emit = [this](const std::string& name, const base::OrderedJson& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(name + " " + payload.dump());
    };
    host.log = [](std::string_view, const std::string&) {};
    host.go = [this](std::function<void()> fn) { tasks_.Go(std::move(fn)); };
    // A zero-length Sleep is used as a poll of the task group: a false result is reported to Voice
    // as stopping.
    host.stopping = [this] { return !tasks_.Sleep(base::Duration::zero()); };
    host.onFrontendEvent = [this](const std::string& name, std::function<void(const base::Json&)> fn) {
      return frontend_.Listen(name, std::move(fn));
    };
    voice_ = std::make_unique<Voice>(std::move(host));
    ASSERT_TRUE(voice_->StartRelay().has_value());
  }
  // The order matters: the session is ended first, then the tasks Voice started through host.go
  // are joined, and only then is Voice destroyed, so that no such task is still running against a
  // deleted object.
  void TearDown() override {
    voice_->StopRealtime();
    tasks_.StopAndJoin();
    voice_.reset();
  }
  // Returns a copy of the recorded events whose text starts with the prefix, in the order they
  // were emitted, so the caller can inspect it without holding the lock.
  std::vector<std::string> Events(const std::string& prefix = "voice:") {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  // Waits for at least n voice events counted from the start of the test, not n new ones. The
  // result is false if they do not come in time, so callers assert on it before indexing into
  // Events().
  bool WaitForEvents(size_t n) {
    return vorlan::testing::Eventually([&] { return Events().size() >= n; });
  }

  testing::HttpServer server_;
  std::string inference_;
  std::string token_ = "tok-voice";
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_: "<name> <payload>"
  FrontendEvents frontend_;
  base::TaskGroup tasks_;
  // Declared last and so destroyed first, ahead of the members its host callbacks reach through
  // this.
  std::unique_ptr<Voice> voice_;
};

// The script has one step for each message the client sends: the session setup, the audio and the
// commit. The answers cover a service error, a normal event, a text that is not JSON and a binary
// message.
TEST_F(RealtimeRig, SetupAppendCommitUpstreamErrorAndStop) {
  auto route = server_.WebSocket("/realtime");
  route.Push(testing::WsScript()
                 .Then({})
                 .Then({testing::WsMessage::Text(R"({"type": "error"})")})
                 .Then({testing::WsMessage::Text(R"({"type":"delta","n":2})"), testing::WsMessage::Text("not json"),
                        testing::WsMessage::Binary("bin")}));
  ASSERT_TRUE(voice_->StartRealtime().has_value());
  ASSERT_TRUE(voice_->AppendRealtimeAudio("UklGRg==").has_value());
  ASSERT_TRUE(voice_->CommitRealtime().has_value());
  ASSERT_TRUE(route.WaitForMessages(3, 5s));
  auto conns = route.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].handshake.target, "/realtime?intent=transcription&x=1");
  EXPECT_EQ(conns[0].handshake.Header("Authorization"), "Bearer tok-voice");
  EXPECT_EQ(conns[0].handshake.Header("OpenAI-Beta"), "realtime=v1");
  EXPECT_EQ(conns[0].handshake.Header("User-Agent"), "Vorlan Desktop/0.0.15");
  ASSERT_EQ(conns[0].received.size(), 3u);
  // The setup goes out by itself, ahead of the audio. The texts are compared whole, so a change in
  // key order or spacing fails here as well as a changed value.
  EXPECT_EQ(conns[0].received[0].data,
            R"({"type":"transcription_session.update","session":{"turn_detection":null,)"
            R"("input_audio_format":"pcm16","input_audio_noise_reduction":{"type":"near_field"},)"
            R"("input_audio_transcription":{"model":"gpt-4o-transcribe","language":"en"},)"
            R"("include":["item.input_audio_transcription.logprobs"]}})");
  EXPECT_EQ(conns[0].received[1].data, R"({"type":"input_audio_buffer.append","audio":"UklGRg=="})");
  EXPECT_EQ(conns[0].received[2].data, R"({"type":"input_audio_buffer.commit"})");
  // The service's answers arrive on their own time, so the test waits for the three events they
  // cause before stopping; the stop then adds the closing event as the fourth.
  ASSERT_TRUE(WaitForEvents(3));
  voice_->StopRealtime();
  ASSERT_TRUE(WaitForEvents(4));
  // A service error yields two events, a message for the user and then the raw event. This one
  // carries no text of its own, so a fixed message stands in. The invalid JSON and the binary
  // message leave no entry, and neither ends the session.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"(voice:transcription-error {"message":"Realtime transcription failed."})",
                          R"(voice:transcription-event {"type":"error"})",
                          R"(voice:transcription-event {"type":"delta","n":2})",
                          "voice:transcription-closed {}"}));
  // After the stop, audio and commit are refused with an error rather than dropped silently.
  EXPECT_EQ(voice_->AppendRealtimeAudio("x").error().Message(),
            "realtime transcription session is not active");
  EXPECT_EQ(voice_->CommitRealtime().error().Message(), "realtime transcription session is not active");
}

// A start fails in the call itself when there is no login or the handshake is refused. Once a
// start has succeeded, a failure is reported through events instead. A refused start leaves Voice
// able to start again.
TEST_F(RealtimeRig, RefusalsAndAServiceThatDrops) {
  token_ = "";
  EXPECT_EQ(voice_->StartRealtime().error().Message(), "voice input requires a Vorlan login");
  token_ = "tok";
  auto route = server_.WebSocket("/realtime");
  route.Push(testing::WsScript().Reject(401, "bad token"));
  auto refused = voice_->StartRealtime();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("realtime transcription handshake failed (401): "))
      << refused.error().Message();
  // A service that drops the connection is an error, then the end.
  route.Push(testing::WsScript().Then({}).Drop());
  ASSERT_TRUE(voice_->StartRealtime().has_value());
  ASSERT_TRUE(WaitForEvents(2));
  // Events accumulate over the whole test, so positions 0 and 1 are counted from its beginning,
  // with the two refused starts included.
  auto ev = Events();
  EXPECT_TRUE(ev[0].starts_with("voice:transcription-error ")) << ev[0];
  EXPECT_EQ(ev[1], "voice:transcription-closed {}");
}

// Runs a session purely through window events. The three script steps stand for the setup, the one
// valid audio text and the commit; the number and the blank text must not reach the service.
TEST_F(RealtimeRig, WindowEventsDriveTheSession) {
  auto route = server_.WebSocket("/realtime");
  route.Push(testing::WsScript().Then({}).Then({}).Then({}));
  voice_->RegisterHooks();
  voice_->RegisterHooks();  // once only
  frontend_.Dispatch("voice:realtime-audio", "early");  // no session yet
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(Events()[0], R"(voice:transcription-error {"message":"realtime transcription session is not active"})");
  frontend_.Dispatch("voice:realtime-start", nullptr);
  frontend_.Dispatch("voice:realtime-audio", 5);     // not a text: nothing
  frontend_.Dispatch("voice:realtime-audio", "   ");  // blank: nothing
  frontend_.Dispatch("voice:realtime-audio", "AAAA");
  frontend_.Dispatch("voice:realtime-commit", nullptr);
  ASSERT_TRUE(route.WaitForMessages(3, 5s));
  frontend_.Dispatch("voice:realtime-stop", nullptr);
  ASSERT_TRUE(WaitForEvents(3));
  // A start by window event announces voice:transcription-ready, which the direct StartRealtime of
  // the setup test does not. The exact list also shows that the two ignored audio payloads raised
  // no error, unlike audio sent without a session.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"(voice:transcription-error {"message":"realtime transcription session is not active"})",
                          "voice:transcription-ready {}", "voice:transcription-closed {}"}));
  // Index 0 is the session setup, so finding AAAA at index 1 proves that nothing was sent for the
  // payloads before it.
  EXPECT_EQ(route.Connections()[0].received[1].data, R"({"type":"input_audio_buffer.append","audio":"AAAA"})");
  EXPECT_EQ(frontend_.Listeners(), 4u);  // the second registration left none behind
  voice_->RemoveHooks();
  EXPECT_EQ(frontend_.Listeners(), 0u);
}

// Spoken audio as the front end records it: espeak-ng speaks, sox makes it
// 24 kHz mono 16-bit PCM; the chunks go up in base64, in order, unchanged.
TEST_F(RealtimeRig, SpokenAudioChunksReachTheServiceInOrder) {
  const testing::TempDir dir("voice-spoken");
  const std::string wav = dir / "spoken.wav";
  // The final "-" makes sox write the raw samples to standard output, so spoken.out is the bare
  // PCM without a WAV header.
  auto spoken = testing::Sh("espeak-ng -w " + wav + " 'fix the login redirect' && sox " + wav +
                            " -r 24000 -c 1 -b 16 -e signed-integer -t raw -");
  ASSERT_TRUE(spoken.ok()) << spoken.status;
  const std::string& audio = spoken.out;
  // At 24000 samples a second and 2 bytes a sample, one second is 48000 bytes, so 24000 bytes is
  // half a second.
  ASSERT_GT(audio.size(), 24000u);  // more than half a second
  std::vector<std::string> chunks;
  // 4800 of the 48000 bytes in a second is a tenth of a second. The last chunk may be shorter,
  // since substr stops at the end of the audio.
  for (size_t at = 0; at < audio.size(); at += 4800) {  // 100 ms each
    const std::string part = audio.substr(at, 4800);
    // Base64 turns every 3 bytes, or a started group of 3, into 4 characters: 4800 bytes give 4 *
    // 1600 = 6400. EVP_EncodeBlock also writes a NUL after the text, which falls on the string's
    // own terminator, and returns the length without it.
    std::string b64(4 * ((part.size() + 2) / 3), '\0');
    b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                               reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size())));
    chunks.push_back(b64);
  }
  auto route = server_.WebSocket("/realtime");
  testing::WsScript script;
  // Two steps more than there are chunks, for the session setup before them and the commit after
  // them.
  for (size_t i = 0; i < chunks.size() + 2; ++i) script.Then({});
  route.Push(script);
  voice_->RegisterHooks();
  frontend_.Dispatch("voice:realtime-start", nullptr);
  for (const auto& c : chunks) frontend_.Dispatch("voice:realtime-audio", c);
  frontend_.Dispatch("voice:realtime-commit", nullptr);
  ASSERT_TRUE(route.WaitForMessages(chunks.size() + 2, 10s));
  auto received = route.Connections()[0].received;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Shifted by one because received[0] is the session setup.
    auto msg = base::ParseJSON(received[i + 1].data);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ((*msg)["type"], "input_audio_buffer.append");
    EXPECT_EQ((*msg)["audio"], chunks[i]) << i;
  }
  EXPECT_EQ(received.back().data, R"({"type":"input_audio_buffer.commit"})");
  // A lone ready event means that no chunk was refused and the session was still open; TearDown is
  // what stops it.
  EXPECT_EQ(Events(), std::vector<std::string>{"voice:transcription-ready {}"});
}

// ---- the one-shot upload ----

// The form a page posts: an unrelated field, then the clip.
shell::Request uploadRequest(const std::string& filename, const std::string& audio) {
  shell::Request req;
  req.method = "POST";
  req.path = "/api/TranscribePromptAudio";
  // The delimiters in the body are this boundary with two more dashes in front, hence six there
  // and four here, and the last one also ends in two dashes.
  req.headers["content-type"] = "multipart/form-data; boundary=----WebKitFormBoundaryq1";
  req.body = "------WebKitFormBoundaryq1\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\nen\r\n"
             "------WebKitFormBoundaryq1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
             filename + "\"\r\nContent-Type: audio/webm\r\n\r\n" + audio + "\r\n------WebKitFormBoundaryq1--\r\n";
  return req;
}

// Records what a streamed reply writes; Stop plays a page that goes away.
class RecordingWriter : public shell::StreamWriter {
 public:
  RecordingWriter() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
  // Refuses bytes once Stop has cancelled the context. Done hands out the same context, so a
  // stream with nothing to write can notice the departure too.
  bool Write(std::string_view bytes) override {
    if (ctx_.IsDone()) return false;
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    return true;
  }
  const base::Context& Done() const override { return ctx_; }
  void Stop() { cancel_(); }
  // Joins the writes so far, so the result does not depend on how the stream was split. It takes
  // the lock because tests poll it while another thread is writing.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& w : writes_) out += w;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// python3's own MIME parser reads the body the service got: one line per
// part, "name|filename|payload in hex".
std::string partsAsPythonSeesThem(const std::string& content_type, const std::string& body) {
  // The script asserts that the body is multipart and has no defects. A failed assertion prints to
  // standard error, which is merged into the result, so it shows up as a mismatch in the caller's
  // comparison. A part without a file name prints None.
  const std::string script =
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.HTTP)\n"
      "assert m.is_multipart() and not m.defects, m.defects\n"
      "for p in m.iter_parts():\n"
      "    print(p.get_param(\"name\", header=\"content-disposition\"), p.get_filename(),"
      " p.get_payload(decode=True).hex(), sep=\"|\")";
  return testing::RunArgv({"/usr/bin/python3", "-c", script},
                          {.merge_stderr = true,
                           .input = "Content-Type: " + content_type + "\r\nMIME-Version: 1.0\r\n\r\n" + body})
      .out;
}

std::string hex(std::string_view s) {
  std::string out;
  // The unsigned type keeps high bytes positive: 0xff becomes "ff", where a signed char would be
  // formatted as a negative number. The letter x becomes "78".
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

class VoiceUploadRoute : public RealtimeRig {};

TEST_F(VoiceUploadRoute, TheClipGoesUpAsAFormAndTheEventsComeBackAsTheyArrive) {
  // Holds back the second chunk until it is opened, which lets the test tell relaying from
  // collecting the whole reply first.
  testing::Gate rest;
  testing::SseStream sse;
  sse.Chunk("data: {\"delta\":\"hel\"}\n\n").Chunk("data: {\"delta\":\"lo\"}\n\ndata: [DONE]\n\n", rest);
  server_.Route("POST", "/audio/transcriptions").Push(testing::Reply::Stream(sse));
  // Twenty bytes chosen to upset a form parser: CRLF followed by the beginning of the page's own
  // delimiter, then a NUL and 0xff. A parser that stops at a partial delimiter or at the NUL would
  // shorten the clip.
  const std::string audio("\x1a\x45\xdf\xa3\r\n------WebKit\0\xff", 20);
  shell::Response w;
  voice_->TranscribePromptAudio(uploadRequest("clip.webm", audio), w);
  ASSERT_EQ(w.status, 200) << w.body;
  ASSERT_TRUE(w.stream);
  EXPECT_EQ(w.headers, (std::map<std::string, std::string>{
                           {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}, {"Content-Type", "text/event-stream"}}));
  RecordingWriter out;
  // The handler has returned with a status and a stream function; running that function copies the
  // service's reply. It blocks until the reply ends, so it needs its own thread while the test
  // opens the gate.
  std::thread copier([&] { w.stream(out); });
  // The first event reaches the page while the service still holds the rest.
  vorlan::testing::Eventually([&] { return !out.Text().empty(); });
  EXPECT_EQ(out.Text(), "data: {\"delta\":\"hel\"}\n\n");
  rest.Open();
  copier.join();
  EXPECT_EQ(out.Text(), "data: {\"delta\":\"hel\"}\n\ndata: {\"delta\":\"lo\"}\n\ndata: [DONE]\n\n");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/audio/transcriptions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-voice");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  const std::string type = reqs[0].Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The parser reads line ends as "\n"; the bytes themselves go up unchanged.
  EXPECT_NE(reqs[0].body.find(audio), std::string::npos);
  // Applies the parser's line-end change to the expected clip, which holds a single CRLF.
  std::string read_audio = audio;
  read_audio.replace(read_audio.find("\r\n"), 2, "\n");
  // The form is rebuilt for the service rather than passed on: the page's lang field is missing,
  // and the model, response format and stream fields are added after the file.
  EXPECT_EQ(partsAsPythonSeesThem(type, reqs[0].body),
            "file|clip.webm|" + hex(read_audio) + "\nmodel|None|" + hex("gpt-4o-mini-transcribe") +
                "\nresponse_format|None|" + hex("text") + "\nstream|None|" + hex("true") + "\n");
}

TEST_F(VoiceUploadRoute, APageThatGoesAwayEndsTheServicesTransfer) {
  // Stays closed for the whole test, so the copier can only finish because the page left, not
  // because the reply ended.
  testing::Gate never;
  testing::SseStream sse;
  sse.Chunk("data: 1\n\n").Chunk("data: 2\n\n", never);
  server_.Route("POST", "/audio/transcriptions").Push(testing::Reply::Stream(sse));
  shell::Response w;
  voice_->TranscribePromptAudio(uploadRequest("", "x"), w);
  ASSERT_TRUE(w.stream);
  RecordingWriter out;
  std::thread copier([&] { w.stream(out); });
  // Stopping after the first event makes sure the transfer is under way, so this exercises an
  // interrupted stream and not one that never began.
  vorlan::testing::Eventually([&] { return !out.Text().empty(); });
  out.Stop();
  copier.join();  // returns though the service still holds its second event
  EXPECT_EQ(sse.WaitDone(5s), testing::StreamOutcome::kClientGone);
  // The page sent an empty file name, so the upload carries the fallback prompt.webm; 78 is the
  // clip "x" in hex.
  EXPECT_NE(partsAsPythonSeesThem(server_.Requests()[0].Header("Content-Type"), server_.Requests()[0].body)
                .find("file|prompt.webm|78\n"),
            std::string::npos);
}

TEST_F(VoiceUploadRoute, RefusalsAndFailuresAnswerWithTheirStatus) {
  // Two replies serve eight cases. They are used up in order, so the 500 case must come before the
  // 400 case in the table, and a case refused earlier must not reach the service and take one.
  server_.Route("POST", "/audio/transcriptions").Push(testing::Reply::Status(500));
  server_.Route("POST", "/audio/transcriptions").Push(testing::Reply::Text(400, "  unsupported audio\n"));
  shell::Request get = uploadRequest("a.webm", "x");
  get.method = "GET";
  shell::Request no_file = uploadRequest("a.webm", "x");
  // Renames the file part in place; name="file" is 11 characters long, and so is its replacement.
  no_file.body.replace(no_file.body.find("name=\"file\""), 11, "name=\"clip\"");
  shell::Request not_a_form = uploadRequest("a.webm", "x");
  not_a_form.headers["content-type"] = "application/json";
  struct Case {
    const char* what;
    shell::Request req;
    std::string token;
    std::string base;  // "" keeps the fake's
    int status;
    std::string body;  // "~" prefix: starts with
  };
  const std::string dead = "http://127.0.0.1:1";
  // The page's own mistakes give 405, 400 or 401 and an unusable address gives 500, while trouble
  // with the service gives 502 whatever status the service sent. The service's text is trimmed and
  // quoted; with an empty body its status line is used instead.
  for (Case& c : std::vector<Case>{
           {"GET", get, "tok", "", 405, "method not allowed\n"},
           {"no file part", no_file, "tok", "", 400, "audio file is required\n"},
           {"not a form", not_a_form, "tok", "", 400, "audio file is required\n"},
           {"signed out", uploadRequest("a.webm", "x"), " ", "", 401, "voice input requires a Vorlan login\n"},
           {"bad address", uploadRequest("a.webm", "x"), "tok", "ftp://gw", 500,
            "unsupported inference base URL scheme \"ftp\"\n"},
           {"500, empty body", uploadRequest("a.webm", "x"), "tok", "", 502,
            "transcription request failed: 500 Internal Server Error\n"},
           {"400 with a text", uploadRequest("a.webm", "x"), "tok", "", 502,
            "transcription request failed: unsupported audio\n"},
           {"unreachable", uploadRequest("a.webm", "x"), "tok", dead, 502,
            "~Post \"" + dead + "/audio/transcriptions\": "},
       }) {
    SCOPED_TRACE(c.what);
    token_ = c.token;
    // Set anew for every case, so an address from one case does not leak into the next.
    inference_ = c.base.empty() ? server_.url() + "/gw?x=1" : c.base;
    shell::Response w;
    voice_->TranscribePromptAudio(c.req, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_FALSE(w.stream);
    EXPECT_EQ(w.headers["Content-Type"], "text/plain; charset=utf-8");
    if (c.body.starts_with("~")) EXPECT_TRUE(w.body.starts_with(c.body.substr(1))) << w.body;
    else EXPECT_EQ(w.body, c.body);
  }
  // Only the 500 and 400 cases got as far as the service; the others were answered without a
  // request to it.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// ---- the relay ----

class VoiceRelay : public RealtimeRig {
 protected:
  // Dials as a page would, with the application's origin unless told otherwise; nullopt leaves the
  // Origin header out altogether. A failed dial is reduced to its message, which holds the
  // handshake status the tests compare.
  base::Result<std::shared_ptr<websocket::Conn>> DialRelay(const std::string& url,
                                                           std::optional<std::string> origin = "vorlan://app") {
    websocket::DialOptions opts;
    if (origin) opts.headers.emplace_back("Origin", *origin);
    auto c = websocket::Conn::Dial(base::Context::Background(), url, opts);
    if (!c) return base::Fail("{}", c.error().err.Message());
    return *c;
  }
};

// Sends one text and one binary message each way and checks both the bytes and the kind. The
// binary ones contain NULs, hence the explicit lengths.
TEST_F(VoiceRelay, PassesMessagesBothWaysUnchanged) {
  const std::string url = voice_->RelayURL();
  ASSERT_TRUE(url.starts_with("ws://127.0.0.1:")) << url;
  EXPECT_NE(url.find("/api/RealtimeTranscriptionWS?token="), std::string::npos);
  auto route = server_.WebSocket("/realtime");
  route.Push(testing::WsScript()
                 .Then({testing::WsMessage::Text(R"({"type":"transcription_session.created"})")})
                 .Then({testing::WsMessage::Binary(std::string("\0\1\2", 3))}));
  auto front = DialRelay(url);
  ASSERT_TRUE(front.has_value()) << front.error().Message();
  auto& conn = **front;
  ASSERT_TRUE(conn.WriteText(base::Context::Background(), R"({"type":"input_audio_buffer.append","audio":"AAAA"})"));
  auto first = conn.Read(base::Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, R"({"type":"transcription_session.created"})");
  EXPECT_FALSE(first->binary);
  ASSERT_TRUE(conn.WriteBinary(base::Context::Background(), std::string("\xff\x00", 2)));
  auto second = conn.Read(base::Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, std::string("\0\1\2", 3));
  EXPECT_TRUE(second->binary);
  auto up = route.Connections();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].handshake.target, "/realtime?intent=transcription&x=1");
  EXPECT_EQ(up[0].handshake.Header("Authorization"), "Bearer tok-voice");
  EXPECT_EQ(up[0].handshake.Header("User-Agent"), "Vorlan Desktop/0.0.15");
  // The relay omits the beta header that a session from StartRealtime sends. It also sends no
  // setup message of its own: the service receives exactly the two messages the front end wrote.
  EXPECT_EQ(up[0].handshake.Header("OpenAI-Beta"), "");
  EXPECT_EQ(up[0].received, (std::vector<testing::WsMessage>{
                                testing::WsMessage::Text(R"({"type":"input_audio_buffer.append","audio":"AAAA"})"),
                                testing::WsMessage::Binary(std::string("\xff\x00", 2))}));
  // The front end leaving closes the service's socket too.
  conn.Close();
  vorlan::testing::Eventually([&] { return route.Connections()[0].ended; });
  EXPECT_TRUE(route.Connections()[0].ended);
}

// What is not an upgrade gets a status that says why, and the connection
// closes; a body over the limit is read to its end first, so the client
// reads the answer instead of a reset.
TEST_F(VoiceRelay, MalformedRequestsAreAnsweredAndClosed) {
  const std::string url = voice_->RelayURL();
  const std::string rest = url.substr(std::string("ws://127.0.0.1:").size());
  const int port = std::stoi(rest.substr(0, rest.find('/')));
  const std::string target = rest.substr(rest.find('/'));
  for (const auto& r : vorlan::testing::MalformedRequests(target)) {
    const std::string got = vorlan::testing::RawExchange(port, r.bytes);
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", r.status))) << r.what << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << r.what;
  }
  // The relay still serves.
  auto route = server_.WebSocket("/realtime");
  route.Push(testing::WsScript().Then({}));
  EXPECT_TRUE(DialRelay(url).has_value());
}

TEST_F(VoiceRelay, OnlyTheApplicationsPagesWithThisLaunchsTokenGetThrough) {
  auto route = server_.WebSocket("/realtime");
  const std::string url = voice_->RelayURL();
  const std::string token = url.substr(url.find("token=") + 6);
  const std::string base = url.substr(0, url.find('?'));
  const std::string port = base.substr(std::string("ws://127.0.0.1:").size(), base.find('/', 5) - 15);
  std::string wrong = token;
  // Changes the first character to one that is certain to differ, keeping the length, so this case
  // tests the contents of the token and the short token below tests its length.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> origin;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"no Origin", url, std::nullopt, 403},
           {"the relay's own origin", url, "http://127.0.0.1:" + port, 403},
           {"another page", url, "https://example.com", 403},
           {"a wrong token", base + "?token=" + wrong, "vorlan://app", 403},
           {"a short token", base + "?token=" + token.substr(1), "vorlan://app", 403},
           {"no token", base, "vorlan://app", 403},
           {"another path", "ws://127.0.0.1:" + port + "/api/Other?token=" + token, "vorlan://app", 404},
       }) {
    SCOPED_TRACE(c.what);
    auto got = DialRelay(c.url, c.origin);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), fmt::format("expected handshake response status code 101 but got {}", c.status));
  }
  // With a valid origin and token but no login, the refusal is a 401 at the handshake, before the
  // service is contacted.
  token_ = "";
  EXPECT_EQ(DialRelay(url).error().Message(), "expected handshake response status code 101 but got 401");
  EXPECT_TRUE(route.Connections().empty());  // nothing was dialled
  // A service that refuses is told to the front end, which is then closed.
  token_ = "tok";
  route.Push(testing::WsScript().Reject(503, "down"));
  auto front = DialRelay(url);
  // The front end's handshake succeeds here although the service refuses, so the failure can no
  // longer be a status and arrives as a message instead.
  ASSERT_TRUE(front.has_value());
  auto msg = (*front)->Read(base::Context::Background());
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->data, R"({"type":"error","error":{"message":"failed to connect realtime transcription: )"
                       R"(expected handshake response status code 101 but got 503"}})");
  EXPECT_FALSE((*front)->Read(base::Context::Background()).has_value());
  // Stopped at shut-down: open relays end, and no address is handed out.
  route.Push(testing::WsScript().Then({}));
  auto open = DialRelay(url);
  ASSERT_TRUE(open.has_value());
  voice_->StopRelay();
  // A relay stopped while it still dials the service says so before it
  // closes; either way the front end's connection ends.
  for (int said = 0; (*open)->Read(base::Context::Background()).has_value();) ASSERT_LT(++said, 2);
  EXPECT_EQ(voice_->RelayURL(), "");
  EXPECT_FALSE(DialRelay(url).has_value());
}

}  // namespace
}  // namespace vorlan::desktop::voice
