// The reading half of the WebSocket protocol (RFC 6455) as a pure parser:
// bytes in the order the socket gave them, in pieces of any size, become
// whole messages and control frames. The connection's io thread reads large
// chunks and hands each to Feed, so a busy stream's frames are cut out of one
// buffer together instead of one socket read and one completion per message.
//
// It checks what Beast's reader checks and fails with the same error codes
// (boost::beast::websocket::error), so a failure reads as it always has:
// reserved bits and opcodes, masking by role, fragmented or oversized control
// frames, continuation order, canonical lengths, UTF-8 of text messages and
// close reasons, close codes, and the optional message limit. Nothing is
// reserved from a length the peer declares: memory grows with the bytes that
// actually arrive.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/websocket.h"

namespace vorlan::websocket {

// Checks a text message arriving in pieces that may cut a code point
// anywhere. Validity as base::ValidUTF8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
class Utf8Stream {
 public:
  // False once the bytes so far cannot be the start of valid UTF-8.
  bool Write(std::string_view piece);
  // True when everything written was valid and ended at a whole code point;
  // starts a new message either way.
  bool Finish();

 private:
  char carry_[4] = {};
  uint8_t carried_ = 0;  // bytes of a sequence the last piece cut
  uint8_t wanted_ = 0;   // that sequence's length
};

class FrameParser {
 public:
  // kClient reads a server's frames (unmasked), kServer a client's (masked).
  enum class Role { kClient, kServer };

  struct Control {
    enum class Kind { kPing, kPong, kClose };
    Kind kind = Kind::kPing;
    std::string payload;  // ping and pong: the application data; close: the reason
    int code = 0;         // close: the status code, 0 when the frame had none
  };

  // maxMessage: the largest message taken (0: no limit), else message_too_big.
  explicit FrameParser(Role role, uint64_t maxMessage = 0) : role_(role), maxMessage_(maxMessage) {}

  // Parses data; each whole message is appended to out. Returns the bytes
  // taken, which is all of them unless it stopped early: after a control
  // frame (TakeControl has it), once this call appended maxFrames messages
  // or maxBytes of them, at a violation, or after a close frame (it takes
  // nothing after one). The rest is to be fed again.
  size_t Feed(const char* data, size_t size, std::vector<Frame>& out, size_t maxFrames = SIZE_MAX,
              size_t maxBytes = SIZE_MAX);

  // The control frame the last Feed stopped at, once.
  std::optional<Control> TakeControl();

  // The violation Feed stopped at, and the close code to fail the
  // connection with (1002, 1007 for bad UTF-8, 1009 for a message over the
  // limit).
  bool Failed() const { return static_cast<bool>(error_); }
  boost::system::error_code Error() const { return error_; }
  int FailCode() const { return failCode_; }

 private:
  // A header at h of n bytes: its length once whole (0: more needed), or 0
  // with error_ set.
  size_t ParseHeader(const uint8_t* h, size_t n);
  void Fail(boost::system::error_code ec, int code);
  // Unmasks len bytes at p, the payload's bytes from offset on.
  void Unmask(char* p, size_t len, uint64_t offset) const;
  // Takes the current frame's payload bytes at p (n of them, at most what
  // remains); false on a violation.
  bool TakePayload(const char* p, size_t n, std::vector<Frame>& out, size_t& bytes);
  bool EndControl();

  Role role_;
  uint64_t maxMessage_;
  boost::system::error_code error_;
  int failCode_ = 0;
  bool closed_ = false;

  // The frame being read: its header (possibly split across pieces).
  uint8_t head_[14] = {};
  size_t headLen_ = 0;
  bool inPayload_ = false;
  uint8_t op_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  uint8_t key_[4] = {};
  uint64_t length_ = 0;
  uint64_t remain_ = 0;

  // The message being read across frames.
  bool continuing_ = false;  // a data frame without FIN was read
  bool binary_ = false;
  uint64_t messageSize_ = 0;
  std::string message_;
  Utf8Stream utf8_;

  std::string control_;  // a control frame's payload so far
  std::optional<Control> pending_;
};

}  // namespace vorlan::websocket
