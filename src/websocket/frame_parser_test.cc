#include "websocket/frame_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace vorlan::websocket {
namespace {

namespace bws = boost::beast::websocket;
using Role = FrameParser::Role;

// One frame as a peer sends it: opcode byte (FIN and reserved bits
// included), canonical length, and for a client's frame a mask.
std::string RawFrame(uint8_t first, std::string_view payload, bool masked = false) {
  static constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out(1, static_cast<char>(first));
  const uint8_t m = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(m | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  if (masked) out.append(reinterpret_cast<const char*>(kKey), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(payload[i] ^ (masked ? kKey[i & 3] : 0)));
  }
  return out;
}

std::string Text(std::string_view s, bool fin = true) { return RawFrame((fin ? 0x80 : 0) | 0x1, s); }
std::string Binary(std::string_view s) { return RawFrame(0x82, s); }
std::string Cont(std::string_view s, bool fin) { return RawFrame((fin ? 0x80 : 0) | 0x0, s); }
std::string Ping(std::string_view s) { return RawFrame(0x89, s); }
std::string Pong(std::string_view s) { return RawFrame(0x8A, s); }
std::string Close(int code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return RawFrame(0x88, payload + std::string(reason));
}

// What a parse gave, in order: "text:..", "binary:..", "ping:..",
// "pong:..", "close:<code>:<reason>", and last "error:<name>:<close code>".
std::vector<std::string> Parse(FrameParser& parser, const std::vector<std::string_view>& pieces) {
  std::vector<std::string> got;
  std::vector<Frame> out;
  for (std::string_view piece : pieces) {
    size_t at = 0;
    for (;;) {
      out.clear();
      at += parser.Feed(piece.data() + at, piece.size() - at, out);
      for (auto& f : out) got.push_back((f.binary ? "binary:" : "text:") + f.data);
      if (auto c = parser.TakeControl()) {
        using Kind = FrameParser::Control::Kind;
        if (c->kind == Kind::kClose) {
          got.push_back(fmt::format("close:{}:{}", c->code, c->payload));
        } else {
          got.push_back((c->kind == Kind::kPing ? "ping:" : "pong:") + c->payload);
        }
        continue;
      }
      break;
    }
    if (parser.Failed()) {
      got.push_back(fmt::format("error:{}:{}", parser.Error().message(), parser.FailCode()));
      break;
    }
  }
  return got;
}

// The stream parsed whole, one byte at a time, and in two pieces cut at
// every offset (streams up to a few kilobytes): each must give the same.
void ExpectAtEveryCut(Role role, const std::string& stream, const std::vector<std::string>& want,
                      const std::string& name, uint64_t maxMessage = 0) {
  {
    FrameParser p(role, maxMessage);
    EXPECT_EQ(Parse(p, {stream}), want) << name << " whole";
  }
  {
    FrameParser p(role, maxMessage);
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(Parse(p, bytes), want) << name << " byte by byte";
  }
  if (stream.size() > 4096) return;
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    FrameParser p(role, maxMessage);
    std::string_view s(stream);
    auto got = Parse(p, {s.substr(0, cut), s.substr(cut)});
    EXPECT_EQ(got, want) << name << " cut at " << cut;
    if (got != want) break;
  }
}

TEST(FrameParserTest, StreamsGiveTheSameMessagesAndControlFramesWhereverTheReadsCutThem) {
  const std::string big(300, 'b');
  const std::string huge(70000, 'h');
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"text and binary", Text("one") + Binary(std::string("\x00\xff", 2)) + Text(""),
       {"text:one", std::string("binary:\x00\xff", 9), "text:"}},
      {"fragments with a ping between them and a code point cut between them",
       Text("caf\xC3", false) + Ping("p") + Cont("\xA9 ", false) + Pong("") + Cont("au lait", true) + Text("next"),
       {"ping:p", "pong:", "text:caf\xC3\xA9 au lait", "text:next"}},
      {"empty fragments", Text("", false) + Cont("", false) + Cont("x", false) + Cont("", true),
       {"text:x"}},
      {"16-bit length", Text(big) + Text("after"), {"text:" + big, "text:after"}},
      {"64-bit length", Binary(huge) + Text("after"), {"binary:" + huge, "text:after"}},
      {"a close frame ends the stream", Text("last") + Close(1001, "going") + Text("never"),
       {"text:last", "close:1001:going"}},
      {"a close frame without a code", Text("x") + RawFrame(0x88, ""), {"text:x", "close:0:"}},
      {"four-byte code points cut in every place",
       Text("\xF0\x9F\x98", false) + Cont("\x80\xF0", false) + Cont("\x9F\x98\x81", true),
       {"text:\xF0\x9F\x98\x80\xF0\x9F\x98\x81"}},
  };
  for (const auto& c : cases) ExpectAtEveryCut(Role::kClient, c.stream, c.want, c.name);
}

TEST(FrameParserTest, ServerSideFramesAreUnmaskedWithTheKeyRunningOnAcrossTheReads) {
  const std::string long_text(200, 'm');
  const std::string stream = RawFrame(0x01, "hel", true) + RawFrame(0x89, "pi", true) + RawFrame(0x80, "lo", true) +
                             RawFrame(0x81, long_text, true) + RawFrame(0x88, std::string("\x03\xe8", 2) + "ok", true);
  ExpectAtEveryCut(Role::kServer, stream, {"ping:pi", "text:hello", "text:" + long_text, "close:1000:ok"},
                   "masked client frames");
}

TEST(FrameParserTest, ViolationsFailWithBeastsErrorAndTheCloseCodeToSend) {
  auto error = [](bws::error e, int code) {
    return fmt::format("error:{}:{}", boost::system::error_code(e).message(), code);
  };
  struct Case {
    std::string name;
    Role role;
    std::string stream;
    std::vector<std::string> want;
    uint64_t maxMessage = 0;
  };
  const std::vector<Case> cases = {
      {"masked frame from a server", Role::kClient, Text("ok") + RawFrame(0x81, "x", true),
       {"text:ok", error(bws::error::bad_masked_frame, 1002)}},
      {"unmasked frame from a client", Role::kServer, RawFrame(0x81, "x"),
       {error(bws::error::bad_unmasked_frame, 1002)}},
      {"reserved bit on a text frame", Role::kClient, RawFrame(0xC1, "x"),
       {error(bws::error::bad_reserved_bits, 1002)}},
      {"reserved bit on a continuation", Role::kClient, Text("a", false) + RawFrame(0x90, "b"),
       {error(bws::error::bad_reserved_bits, 1002)}},
      {"reserved bit on a ping", Role::kClient, RawFrame(0xA9, ""), {error(bws::error::bad_reserved_bits, 1002)}},
      {"reserved data opcode", Role::kClient, RawFrame(0x83, "x"), {error(bws::error::bad_opcode, 1002)}},
      {"reserved control opcode", Role::kClient, RawFrame(0x8B, ""), {error(bws::error::bad_opcode, 1002)}},
      {"fragmented ping", Role::kClient, RawFrame(0x09, "p"), {error(bws::error::bad_control_fragment, 1002)}},
      {"ping over 125 bytes", Role::kClient, Ping(std::string(126, 'p')),
       {error(bws::error::bad_control_size, 1002)}},
      {"continuation without a message", Role::kClient, Cont("x", true), {error(bws::error::bad_continuation, 1002)}},
      {"new message inside a fragmented one", Role::kClient, Text("a", false) + Text("b"),
       {error(bws::error::bad_data_frame, 1002)}},
      {"16-bit length below 126", Role::kClient, std::string("\x81\x7e\x00\x05", 4) + "hello",
       {error(bws::error::bad_size, 1002)}},
      {"64-bit length below 65536", Role::kClient, std::string("\x81\x7f\x00\x00\x00\x00\x00\x00\x00\x05", 10) + "hello",
       {error(bws::error::bad_size, 1002)}},
      {"invalid UTF-8 in one frame", Role::kClient, Text("ok") + Text("a\xFF"),
       {"text:ok", error(bws::error::bad_frame_payload, 1007)}},
      {"invalid code point cut between fragments", Role::kClient, Text("\xE2\x82", false) + Cont("A", true),
       {error(bws::error::bad_frame_payload, 1007)}},
      {"surrogate", Role::kClient, Text("\xED\xA0\x80"), {error(bws::error::bad_frame_payload, 1007)}},
      {"text ending inside a code point", Role::kClient, Text("caf\xC3", false) + Cont("", true),
       {error(bws::error::bad_frame_payload, 1007)}},
      {"binary is not checked", Role::kClient, Binary("\xFF") + Text("\xC0\xAF"),
       {"binary:\xFF", error(bws::error::bad_frame_payload, 1007)}},
      {"close payload of one byte", Role::kClient, RawFrame(0x88, "\x03"), {error(bws::error::bad_close_size, 1002)}},
      {"close code 1005", Role::kClient, Close(1005, ""), {error(bws::error::bad_close_code, 1002)}},
      {"close code 999", Role::kClient, Close(999, ""), {error(bws::error::bad_close_code, 1002)}},
      {"close code 2000", Role::kClient, Close(2000, ""), {error(bws::error::bad_close_code, 1002)}},
      {"close reason not UTF-8", Role::kClient, Close(1000, "\xC0\x80"), {error(bws::error::bad_close_payload, 1002)}},
      {"message over the limit across fragments", Role::kClient,
       Text("12345", false) + Cont("67890", false) + Cont("x", true), {error(bws::error::message_too_big, 1009)}, 10},
      {"message at the limit", Role::kClient, Text("12345", false) + Cont("67890", true) + Binary("12345678901"),
       {"text:1234567890", error(bws::error::message_too_big, 1009)}, 10},
  };
  for (const auto& c : cases) ExpectAtEveryCut(c.role, c.stream, c.want, c.name, c.maxMessage);
}

TEST(FrameParserTest, FeedStopsAtTheFrameAndByteBoundsAndResumesWhereItStopped) {
  const std::string stream = Text("a") + Text("bb") + Text("ccc") + Text("dddd");
  FrameParser p(FrameParser::Role::kClient);
  std::vector<Frame> out;
  size_t at = p.Feed(stream.data(), stream.size(), out, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(at, Text("a").size() + Text("bb").size());
  // The byte bound lets the message that reaches it through.
  at += p.Feed(stream.data() + at, stream.size() - at, out, SIZE_MAX, 1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].data, "ccc");
  at += p.Feed(stream.data() + at, stream.size() - at, out);
  EXPECT_EQ(at, stream.size());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3].data, "dddd");
}

TEST(Utf8StreamTest, AgreesWithTheWholeStringsCheckWhereverThePiecesAreCut) {
  const std::vector<std::string> samples = {
      "plain ascii that is longer than eight bytes",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end",
      "\xC3",                  // cut short
      "\xE2\x82",              // cut short
      "\xF0\x9F\x98",          // cut short
      "\xC0\xAF",              // overlong
      "\xE0\x80\xAF",          // overlong
      "\xED\xA0\x80",          // surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "a\x80z",                // stray continuation
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "\xE2\x82\xACxx\xFF",
  };
  for (const auto& s : samples) {
    const bool want = base::ValidUTF8(s);
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      Utf8Stream u;
      bool ok = u.Write(std::string_view(s).substr(0, cut));
      ok = ok && u.Write(std::string_view(s).substr(cut));
      ok = ok && u.Finish();
      EXPECT_EQ(ok, want) << base::SanitizeUTF8(s) << " cut at " << cut;
    }
    Utf8Stream u;
    bool ok = true;
    for (char c : s) ok = ok && u.Write(std::string_view(&c, 1));
    EXPECT_EQ(ok && u.Finish(), want) << base::SanitizeUTF8(s) << " byte by byte";
  }
}

}  // namespace
}  // namespace vorlan::websocket
