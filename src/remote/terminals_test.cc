// The runner's terminals against a runtime peer with real bash shells, in
// binary and JSON mode, and the frame codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "remote/runner.h"
#include "remote/tty_frame.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "testing/terminal_host.h"
#include "testing/testing.h"

namespace vorlan::remote {
namespace {

using namespace std::chrono_literals;
using ::vorlan::testing::TerminalHost;
using ::vorlan::testing::WsMessage;
using ::vorlan::testing::WsScript;
using ::vorlan::testing::WsServer;

// Pins the wire layout: version, kind, flags and id length take one byte each, then come the id
// and the payload.
TEST(TTYFrameTest, EncodeAndDecode) {
  auto frame = encodeRuntimeTTYFrame(1, 0, "ab", "ls\n");
  ASSERT_TRUE(frame.has_value());
  // The length is given because the zero flags byte would end a C string: 4 header bytes + 2 for
  // "ab" + 3 for "ls\n" = 9. The literal is split since "\x02ab" would read as one long hex
  // escape.
  EXPECT_EQ(*frame, std::string("\x01\x01\x00\x02" "abls\n", 9));
  auto back = decodeRuntimeTTYFrame(*frame);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->Kind, 1);
  EXPECT_EQ(back->Flags, 0);
  EXPECT_EQ(back->TerminalID, "ab");
  EXPECT_EQ(back->Payload, "ls\n");

  // 255 is the largest id length that fits the one length byte, so 256 must be refused rather than
  // cut short.
  EXPECT_TRUE(encodeRuntimeTTYFrame(2, 0, std::string(255, 'x'), "").has_value());
  EXPECT_EQ(encodeRuntimeTTYFrame(2, 0, std::string(256, 'x'), "").error().Message(), "session id too long: 256");
  EXPECT_EQ(encodeRuntimeTTYFrame(2, 0, "", "p").error().Message(), "session id is required");

  struct Case {
    std::string data;
    std::string err;
  };
  // Each entry breaks one rule. The third, for instance, announces a 5-byte id while only 2 bytes
  // follow the header.
  const Case bad[] = {
      {std::string("\x01\x02\x00", 3), "tty frame too short"},
      {std::string("\x02\x02\x00\x01" "a", 5), "unsupported tty frame version 2"},
      {std::string("\x01\x02\x00\x05" "ab", 6), "invalid tty frame session id length"},
      {std::string("\x01\x02\x00\x00" "ab", 6), "tty frame session id is required"},
  };
  for (const auto& c : bad) EXPECT_EQ(decodeRuntimeTTYFrame(c.data).error().Message(), c.err);
  // Five bytes are the smallest valid frame: a header, a one-byte id and no payload. Its flags
  // value must come back unchanged.
  auto empty = decodeRuntimeTTYFrame(std::string("\x01\x04\x09\x01" "z", 5));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Flags, 9);
  EXPECT_EQ(empty->Payload, "");
}

TEST(TTYFrameTest, ResultReaders) {
  auto ids = runtimeResultTerminalIDs(base::Json::parse(
      R"({"sessions":[{"terminalId":" a ","state":"running"},{"terminalId":"b","state":"closed"},)"
      R"({"terminalId":" ","state":"running"},{"terminalId":"c"},{"terminalId":"d","state":" Closed "},7,)"
      R"({"terminalId":"e","state":3}]})"));
  // "b" is closed and the blank id and the bare 7 are skipped. "d" stays because " Closed " is not
  // exactly "closed", and "c" and "e" stay because a missing or non-string state does not exclude
  // them.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_TRUE(runtimeResultTerminalIDs(base::Json::parse(R"({"sessions":{}})")).empty());
  // Spaces around the base64 text are tolerated; the next cases show that missing padding, padding
  // in the middle, blank text, a non-string and an absent key are not.
  EXPECT_EQ(runtimeResultBase64Bytes(base::Json::parse(R"({"r":" aGk= "})"), "r"), "hi");
  for (const char* bad : {R"({"r":"aGk"})", R"({"r":"a=Gk"})", R"({"r":"  "})", R"({"r":5})", R"({})"}) {
    EXPECT_FALSE(runtimeResultBase64Bytes(base::Json::parse(bad), "r").has_value()) << bad;
  }
}

// Bundles a temporary folder, a server and a terminal host that answers the first connection.
// Tests create the runner after the peer, so the runner is destroyed first.
struct TerminalPeer {
  explicit TerminalPeer(bool binary, TerminalHost::Options extra = {}) {
    extra.folder = dir.Str();
    // A fixed environment keeps the shell's output predictable; the ">> " prompt is what tests
    // wait for to know that the shell is ready.
    extra.env = {"HOME=" + dir.Str(), "PATH=/usr/bin:/bin", "TERM=dumb", "LANG=C", "PS1=>> "};
    extra.binary = binary;
    host = std::make_unique<TerminalHost>(extra);
    EXPECT_TRUE(server.Start().has_value());
    server.Push(host->Script(server.Route(), 0));
  }
  std::unique_ptr<RemoteRunner> Make(std::shared_ptr<base::Clock> clock = nullptr) {
    RemoteInit init;
    init.AgentID = "A";
    init.WorkspaceSessionID = "E";
    init.APIKey = "tok";
    init.APIEndpoint = server.url();
    return std::make_unique<RemoteRunner>(init, "", RemoteRunnerOptions{std::nullopt, std::move(clock)});
  }
  vorlan::testing::TempDir dir{"remote-term"};
  WsServer server;
  std::unique_ptr<TerminalHost> host;  // before the server goes, after it stops
  // A destructor's body runs before its members are destroyed, so the server stops while host
  // still exists. The members then go in reverse order, with the folder last.
  ~TerminalPeer() { server.Stop(); }
};

// Reads until the joined output (appended to *seen) contains want after
// from (a loaded machine starts shells slowly; the limit only bounds a hang).
std::string ReadUntil(RemoteRunner& r, const std::string& id, const std::string& want, std::string* seen = nullptr,
                      size_t from = 0) {
  std::string local;
  std::string& all = seen ? *seen : local;
  // Text an earlier read has taken will not be delivered again, so the output gathered so far is
  // searched before reading more.
  if (all.find(want, from) != std::string::npos) return all;
  std::string failed;
  const bool saw = vorlan::testing::Eventually([&] {
    auto got = r.ReadFromTerminal(id);
    if (!got) failed = got.error().Message();
    else all += got->output;
    // A read error ends the polling too, so the failure shows its message instead of running into
    // the time limit.
    return !failed.empty() || all.find(want, from) != std::string::npos;
  });
  if (!failed.empty()) ADD_FAILURE() << failed;
  else if (!saw) ADD_FAILURE() << "never saw " << want << " in " << all;
  return all;
}

TEST(RemoteTerminalTest, CommandOutputResizeInBothModes) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    TerminalPeer peer(binary);
    auto runner = peer.Make();
    auto queue = runner->beginRun();
    auto id = runner->StartTerminalCommand("  echo hi  ");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    std::string all;
    // The leading newline tells the command's output from the terminal's echo of the typed line,
    // where a space stands before "hi".
    ReadUntil(*runner, *id, "\nhi\r\n", &all);
    if (binary) {
      // The prompt follows the output; once it is in, nothing else comes.
      ReadUntil(*runner, *id, ">> ", &all, all.find("\nhi\r\n"));
      // Gives stray output time to arrive, so the empty read below means the shell is quiet and
      // `all` holds everything.
      std::this_thread::sleep_for(200ms);
      auto next = runner->ReadFromTerminal(*id);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->output, "");
      EXPECT_FALSE(next->completed);
      EXPECT_EQ(next->exitCode, 0);
      // Every chunk also went onto the run's queue.
      std::string events;
      // Chunks may be split differently between reads and events, so the joined bytes are
      // compared. The failure check keeps a failed expectation from leaving the loop waiting on
      // the queue.
      while (events.size() < all.size() && !::testing::Test::HasFailure()) {
        auto w = queue->wait();
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.event.Type, "terminal_append");
        EXPECT_EQ(w.event.TerminalStreamID, *id);
        events += w.event.TerminalOutput;
      }
      EXPECT_EQ(events, all);
    }
    ASSERT_TRUE(runner->ResizeTerminal(*id, 120, 40).has_value());
    ASSERT_TRUE(runner->WriteToTerminal(*id, "stty size\n").has_value());
    // stty prints rows before columns, so 120 columns by 40 rows shows as "40 120".
    ReadUntil(*runner, *id, "40 120");
    if (binary) {
      EXPECT_EQ(peer.host->Resizes(), std::vector<std::string>{R"({"cols":120,"rows":40})"});
    } else {
      bool sent = false;
      const auto conns = peer.server.Connections();
      for (const auto& m : conns[0].received) {
        // The raw message text is searched, so this also checks the key order that OrderedJson
        // keeps.
        sent |= m.data.find(R"("method":"environment.terminalResize","params":{"terminalId":")" + *id +
                            R"(","cols":120,"rows":40})") != std::string::npos;
      }
      EXPECT_TRUE(sent);
    }
    // Start, writes, reads and the resize all track the same id, and it must still be listed once.
    EXPECT_EQ(runner->trackedTerminalSessions(), std::vector<std::string>{*id});
  }
}

TEST(RemoteTerminalTest, ExitInJsonModeReportsCompletion) {
  TerminalPeer peer(false);
  auto runner = peer.Make();
  auto id = runner->StartTerminalCommand("exit 4");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(peer.host->WaitExited(*id, 10s));
  RemoteRunner::TerminalOutput last;
  // Output may still be pending after the exit, so several reads can pass before one reports
  // completion. The count bounds the loop if none does.
  for (int i = 0; i < 100 && !last.completed; ++i) {
    auto got = runner->ReadFromTerminal(*id);
    ASSERT_TRUE(got.has_value());
    last = *got;
  }
  EXPECT_TRUE(last.completed);
  EXPECT_EQ(last.exitCode, 4);
  // The runtime's error comes with the values it sent.
  auto [out, err] = runner->ReadFromTerminalWithValues("nope");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "terminal not found");
}

TEST(RemoteTerminalTest, BlankCreateFallsBackAndLegacyStartIsSingle) {
  {
    TerminalHost::Options o;
    o.blankCreateID = true;
    TerminalPeer peer(true, o);
    auto runner = peer.Make();
    auto id = runner->StartInteractiveTerminal();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    // Just one terminal exists on the host, the one from the legacy start, and its id is the one
    // returned.
    EXPECT_EQ(peer.host->TerminalIDs(), std::vector<std::string>{*id});
    ReadUntil(*runner, *id, ">> ");
  }
  {
    TerminalHost::Options o;
    o.blankCreateID = true;
    o.silentStart = true;
    TerminalPeer peer(true, o);
    auto clock = std::make_shared<base::FakeClock>();
    auto runner = peer.Make(clock);
    // Connecting first leaves the thread below with just its own two requests to send.
    ASSERT_TRUE(runner->ensureStream().has_value());
    std::optional<base::Error> first;
    std::thread waiting([&] {
      auto r = runner->StartInteractiveTerminal();
      if (!r) first = r.error();
    });
    // terminalCreate's 10 s wait is answered at once; then the legacy slot.
    ASSERT_TRUE(peer.server.WaitForMessages(5, 5s));
    std::this_thread::sleep_for(50ms);
    // This call also gets a blank id from terminalCreate and is refused once it finds the legacy
    // slot taken.
    auto second = runner->StartInteractiveTerminal();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Message(), "terminal start already pending");
    // The clock may move only after the waiting thread has set its timer; a limit counted from the
    // advanced time would not run out. The 10 s match kTerminalReplyLimit.
    ASSERT_TRUE(clock->WaitForTimers(1, 5s));
    clock->Advance(10s);
    waiting.join();
    // The thread writes `first`, so it is looked at only after the join.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Message(), "timed out waiting for terminal start");
  }
}

TEST(RemoteTerminalTest, ShellExitForgetsTheTerminalAndItsBuffer) {
  TerminalPeer peer(true);
  auto runner = peer.Make();
  auto id = runner->StartTerminalCommand("echo unread; exit");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(peer.host->WaitExited(*id, 10s));
  // The closed frame reaches the runner some time after the shell has exited, hence the polling.
  vorlan::testing::Eventually([&] { return runner->trackedTerminalSessions().empty(); });
  // Must come before the read below, because reading an id tracks it again.
  EXPECT_TRUE(runner->trackedTerminalSessions().empty());
  auto got = runner->ReadFromTerminal(*id);
  ASSERT_TRUE(got.has_value());
  // "unread" was never fetched, and its buffer went together with the tracked id.
  EXPECT_EQ(got->output, "");
}

TEST(RemoteTerminalTest, ReconnectListsThenAttachesBeforeTheBootstrap) {
  TerminalPeer peer(true);
  auto runner = peer.Make();
  auto id = runner->StartInteractiveTerminal();
  ASSERT_TRUE(id.has_value());
  ReadUntil(*runner, *id, ">> ");
  ASSERT_TRUE(runner->WriteToTerminal(*id, "sleep 0.3; echo later\n").has_value());
  // An empty write is enough to put an id into the known set.
  ASSERT_TRUE(runner->WriteToTerminal("stale", "").has_value());  // known here, unknown there
  // Three handshake messages, terminalCreate and the two writes make six; the connection is
  // dropped only after all have arrived.
  ASSERT_TRUE(peer.server.WaitForMessages(6, 5s));
  peer.host->DropConnection();
  peer.host->AddListedEntry("old", "closed");
  // An empty state does not count as closed, so this id gets listed and then attached.
  peer.host->AddListedEntry("listed", "");
  peer.server.Push(peer.host->Script(peer.server.Route(), 1));
  // The runner must have noticed the drop before the next read, or that read could still use the
  // old connection.
  vorlan::testing::Eventually([&] { return !runner->Connected(); });
  ASSERT_FALSE(runner->Connected());
  std::this_thread::sleep_for(600ms);  // "later" is printed while nobody is attached

  // This read needs a stream, so it starts the reconnect, and the replay fills the buffer it then
  // reads.
  auto replay = ReadUntil(*runner, *id, "later\r\n");
  // The server records what it received a moment after the client sent it.
  vorlan::testing::Eventually([&] {
    auto seen = peer.server.Connections();
    // Six covers initialize, terminalList, three attaches and start.
    return seen.size() == 2 && seen[1].received.size() >= 6;
  });
  auto conns = peer.server.Connections();
  ASSERT_EQ(conns.size(), 2u);
  std::vector<std::string> methods;
  for (const auto& m : conns[1].received) {
    // Parsing without exceptions lets binary frames pass through as non-objects, which are
    // skipped.
    auto j = base::Json::parse(m.data, nullptr, false);
    if (j.is_object()) {
      std::string line = j["method"].get<std::string>();
      if (j["params"].contains("terminalId")) line += " " + j["params"]["terminalId"].get<std::string>();
      methods.push_back(line);
    }
  }
  // The known set is ordered; "listed" joined it from the list, "old" did not.
  std::vector<std::string> want = {"environment.initialize", "environment.terminalList",
                                   "environment.terminalAttach listed", "environment.terminalAttach stale",
                                   "environment.terminalAttach " + *id, "environment.start"};
  // More messages may follow the bootstrap, so just the leading part is compared.
  ASSERT_GE(methods.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + want.size()), want);
  EXPECT_EQ(runner->trackedTerminalSessions(), std::vector<std::string>{*id});  // not_found ids forgotten
  // Output after the attach arrives as frames on the new connection.
  ASSERT_TRUE(runner->WriteToTerminal(*id, "echo after\n").has_value());
  ReadUntil(*runner, *id, "after\r\n");
}

// A reader that takes output only once a whole buffer's worth is waiting
// still gets every byte, in order: at the limit the read task holds back
// (and with it the runtime's sending) instead of dropping old output.
TEST(RemoteTerminalTest, SlowReaderGetsEveryByte) {
  constexpr size_t kFrame = 32 * 1024;
  constexpr size_t kTotal = 5 * kTerminalBufferLimit + 3 * kFrame;  // the last buffer only partly full
  // No two frames alike, so a lost, repeated or reordered frame shows.
  std::string expected(kTotal, '\0');
  uint32_t x = 1;
  for (auto& c : expected) {
    // Unsigned arithmetic wraps by definition, so the bytes are the same in each run. The top
    // eight bits are used because the low bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::vector<WsMessage> frames;
  for (size_t at = 0; at < kTotal; at += kFrame) {
    // substr stops at the end of the text, so a last piece shorter than kFrame needs no special
    // case.
    auto frame = encodeRuntimeTTYFrame(kTTYFrameOutput, 0, "t", std::string_view(expected).substr(at, kFrame));
    frames.push_back(WsMessage::Binary(*frame));
  }
  WsServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push(
      WsScript()
          .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":1,"result":{"acceptedCapabilities":["terminal-binary"]}})")})
          .Then({WsMessage::Text(R"({"jsonrpc":"2.0","id":2,"result":{"sessions":[]}})")})
          .Then(std::move(frames)));
  RemoteInit init;
  init.WorkspaceSessionID = "E";
  init.APIKey = "tok";
  init.APIEndpoint = server.url();
  RemoteRunner runner(init, "", RemoteRunnerOptions{});
  // The run must begin before the frames arrive: without a queue they would be buffered but raise
  // no event, and the loop below would wait for events that never come.
  auto queue = runner.beginRun();
  ASSERT_TRUE(runner.ensureStream().has_value());

  // Each output frame is also an event, pushed once its bytes are buffered:
  // when the read task stops at the limit, the events since the last read
  // name at least the buffer's bytes.
  std::string events;
  std::string read;
  for (;;) {
    // Waits for a full limit's worth of events before each read, or for the last one, so the
    // reader is as slow as it can be without a standstill.
    for (size_t since_read = 0; since_read < kTerminalBufferLimit && events.size() < kTotal;) {
      auto w = queue->wait();
      ASSERT_TRUE(w.ok);
      events += w.event.TerminalOutput;
      since_read += w.event.TerminalOutput.size();
    }
    auto got = runner.ReadFromTerminal("t");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // An append may start at one byte below the limit, so a single frame is the most a buffer can
    // exceed it by.
    EXPECT_LE(got->output.size(), kTerminalBufferLimit + kFrame);
    read += got->output;
    // Bytes are buffered before their event is pushed, so once all events are in, the read just
    // made has taken the last of them.
    if (events.size() >= kTotal) break;
  }
  auto rest = runner.ReadFromTerminal("t");
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->output, "");
  // Compared without printing megabytes on a failure.
  auto first_difference = [&](const std::string& got) {
    const auto m = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    return static_cast<size_t>(m.first - got.begin());
  };
  EXPECT_EQ(read.size(), kTotal);
  // An offset equal to kTotal means no byte differs. Extra bytes at the end would pass this check,
  // which is why the size is compared as well.
  EXPECT_EQ(first_difference(read), kTotal);
  EXPECT_EQ(events.size(), kTotal);
  EXPECT_EQ(first_difference(events), kTotal);
}

}  // namespace
}  // namespace vorlan::remote
