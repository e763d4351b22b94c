/*
 * Cuts WebSocket messages and control frames out of a byte stream that may be split anywhere. Feed
 * parses a header, then either copies out a complete single-frame message at once or passes the
 * available payload to TakePayload, which gathers fragments and control data across calls. A
 * finished control frame halts Feed until TakeControl collects it, while a violation or a close
 * frame ends parsing for good. Frame fields are overwritten by each header, but the message fields
 * last until the message ends, so control frames can come between its fragments.
 */
#include "websocket/frame_parser.h"

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace vorlan::websocket {

namespace {

namespace bws = boost::beast::websocket;

constexpr int kProtocolError = 1002;
constexpr int kBadPayload = 1007;
constexpr int kTooBig = 1009;

// The lengths a lead byte announces; stray continuation bytes count as one
// (the check then fails on them).
size_t SequenceLength(uint8_t lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// The codes a close frame may carry (RFC 6455 7.4).
bool ValidCloseCode(int code) {
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013:
      return true;
    case 1004: case 1005: case 1006: case 1014: case 1015:
      return false;
    default:
      // Refuses what is below 1000 and the range 1014 to 2999 beyond the cases above; 3000 and up
      // is accepted.
      return code >= 3000;
  }
}

}  // namespace

bool Utf8Stream::Write(std::string_view piece) {
  if (carried_ != 0) {
    const size_t take = std::min<size_t>(wanted_ - carried_, piece.size());
    std::memcpy(carry_ + carried_, piece.data(), take);
    carried_ = static_cast<uint8_t>(carried_ + take);
    piece.remove_prefix(take);
    // Still incomplete, so it is not judged yet; the next piece goes on filling it.
    if (carried_ < wanted_) return true;
    if (!base::ValidUTF8(std::string_view(carry_, carried_))) return false;
    carried_ = 0;
  }
  // A sequence the piece's end cuts waits for the next piece.
  const size_t n = piece.size();
  size_t cut = n;
  // A cut sequence has at most three of its four bytes here, so looking back three is enough. A
  // piece ending in E2 82 finds E2 at back 2, needs 3 bytes, and holds both back with wanted_ at
  // 3.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<uint8_t>(piece[n - back]);
    if (c < 0x80) break;
    if (c >= 0xC0) {
      if (SequenceLength(c) > back) {
        cut = n - back;
        wanted_ = static_cast<uint8_t>(SequenceLength(c));
      }
      break;
    }
  }
  if (!base::ValidUTF8(piece.substr(0, cut))) return false;
  if (cut < n) {
    carried_ = static_cast<uint8_t>(n - cut);
    std::memcpy(carry_, piece.data() + cut, carried_);
  }
  return true;
}

bool Utf8Stream::Finish() {
  const bool whole = carried_ == 0;
  // Cleared even on failure, so leftovers cannot run into the next message.
  carried_ = 0;
  return whole;
}

void FrameParser::Fail(boost::system::error_code ec, int code) {
  error_ = ec;
  failCode_ = code;
}

void FrameParser::Unmask(char* p, size_t len, uint64_t offset) const {
  // The offset keeps the key in step when a payload arrives in parts: a part that starts at
  // payload byte 5 begins with key_[1].
  for (size_t i = 0; i < len; ++i) p[i] = static_cast<char>(p[i] ^ key_[(offset + i) & 3]);
}

size_t FrameParser::ParseHeader(const uint8_t* h, size_t n) {
  if (n < 2) return 0;
  const uint8_t len7 = h[1] & 0x7f;
  const bool masked = (h[1] & 0x80) != 0;
  // At most 2 + 8 + 4 = 14 bytes, the size of head_. Until that many are present nothing is
  // changed, so the call can be repeated with a longer prefix.
  const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (n < need) return 0;
  const uint8_t op = h[0] & 0x0f;
  const bool fin = (h[0] & 0x80) != 0;
  const bool reserved = (h[0] & 0x70) != 0;  // no extension is negotiated
  switch (op) {
    case 0x1:
    case 0x2:
      // Fail returns nothing; the comma operator makes the returned value 0, and error_ tells this
      // apart from a header that needs more bytes.
      if (continuing_) return Fail(bws::error::bad_data_frame, kProtocolError), 0;
      if (reserved) return Fail(bws::error::bad_reserved_bits, kProtocolError), 0;
      break;
    case 0x0:
      if (!continuing_) return Fail(bws::error::bad_continuation, kProtocolError), 0;
      if (reserved) return Fail(bws::error::bad_reserved_bits, kProtocolError), 0;
      break;
    case 0x8:
    case 0x9:
    case 0xA:
      if (!fin) return Fail(bws::error::bad_control_fragment, kProtocolError), 0;
      if (len7 > 125) return Fail(bws::error::bad_control_size, kProtocolError), 0;
      if (reserved) return Fail(bws::error::bad_reserved_bits, kProtocolError), 0;
      break;
    default:
      return Fail(bws::error::bad_opcode, kProtocolError), 0;
  }
  if (role_ == Role::kServer && !masked) return Fail(bws::error::bad_unmasked_frame, kProtocolError), 0;
  if (role_ == Role::kClient && masked) return Fail(bws::error::bad_masked_frame, kProtocolError), 0;
  uint64_t length = len7;
  size_t at = 2;
  if (len7 == 126) {
    length = (uint64_t{h[2]} << 8) | h[3];
    // Lengths must use the shortest form: 125 written in the 16-bit form is refused, as is 65535
    // in the 64-bit form below.
    if (length < 126) return Fail(bws::error::bad_size, kProtocolError), 0;
    at = 4;
  } else if (len7 == 127) {
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | h[i];
    if (length < 65536) return Fail(bws::error::bad_size, kProtocolError), 0;
    at = 10;
  }
  if (masked) std::memcpy(key_, h + at, 4);
  if (op == 0x1 || op == 0x2 || op == 0x0) {
    if (op != 0x0) {
      messageSize_ = 0;
      binary_ = op == 0x2;
    } else if (messageSize_ > UINT64_MAX - length) {
      return Fail(bws::error::message_too_big, kTooBig), 0;
    }
    // Written as a subtraction so the sum cannot overflow; the first test keeps the subtraction
    // from wrapping. With a limit of 100, 60 bytes held and 50 announced, 60 > 50 refuses the
    // frame before its payload is read.
    if (maxMessage_ != 0 && (length > maxMessage_ || messageSize_ > maxMessage_ - length)) {
      return Fail(bws::error::message_too_big, kTooBig), 0;
    }
    // Set for data frames only, so a ping between two fragments does not end the message.
    continuing_ = !fin;
  }
  op_ = op;
  fin_ = fin;
  masked_ = masked;
  length_ = length;
  remain_ = length;
  return need;
}

bool FrameParser::EndControl() {
  inPayload_ = false;
  // Control payload is gathered still masked, and unmasked here in one go from offset 0.
  if (masked_) Unmask(control_.data(), control_.size(), 0);
  Control c;
  if (op_ == 0x9 || op_ == 0xA) {
    c.kind = op_ == 0x9 ? Control::Kind::kPing : Control::Kind::kPong;
    c.payload = std::move(control_);
  } else {
    c.kind = Control::Kind::kClose;
    // A close payload is either empty, leaving the code at 0, or starts with a two-byte code; a
    // single byte is neither.
    if (control_.size() == 1) return Fail(bws::error::bad_close_size, kProtocolError), false;
    if (!control_.empty()) {
      // Big-endian: 03 E8 gives 1000. The casts stop bytes from 0x80 up being sign-extended.
      c.code = (static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]);
      if (!ValidCloseCode(c.code)) return Fail(bws::error::bad_close_code, kProtocolError), false;
      c.payload = control_.substr(2);
      if (!base::ValidUTF8(c.payload)) return Fail(bws::error::bad_close_payload, kProtocolError), false;
    }
    closed_ = true;
  }
  // For ping and pong the string was moved from and its content is unspecified, so it is emptied
  // for the next control frame.
  control_.clear();
  pending_ = std::move(c);
  return true;
}

bool FrameParser::TakePayload(const char* p, size_t n, std::vector<Frame>& out, size_t& bytes) {
  // Has to be taken before remain_ shrinks, as it is the position of these bytes within the frame
  // and sets the key phase.
  const uint64_t offset = length_ - remain_;
  remain_ -= n;
  if (op_ >= 0x8) {
    control_.append(p, n);
    return remain_ != 0 || EndControl();
  }
  const size_t at = message_.size();
  message_.append(p, n);
  if (masked_) Unmask(message_.data() + at, n, offset);
  // Only the new bytes are checked; utf8_ remembers a code point cut by the previous piece or
  // frame. binary_ is used because op_ is 0 in a continuation.
  if (!binary_ && !utf8_.Write(std::string_view(message_).substr(at))) {
    return Fail(bws::error::bad_frame_payload, kBadPayload), false;
  }
  messageSize_ += n;
  if (remain_ != 0) return true;
  inPayload_ = false;
  // The frame is complete but the message is not, so message_ and the UTF-8 state are kept for the
  // next fragment.
  if (!fin_) return true;
  if (!binary_ && !utf8_.Finish()) return Fail(bws::error::bad_frame_payload, kBadPayload), false;
  bytes += message_.size();
  out.push_back(Frame{binary_, std::move(message_)});
  message_ = std::string();
  return true;
}

size_t FrameParser::Feed(const char* data, size_t size, std::vector<Frame>& out, size_t maxFrames,
                         size_t maxBytes) {
  const size_t start = out.size();
  size_t bytes = 0;
  size_t pos = 0;
  while (!error_ && !closed_ && !pending_) {
    if (!inPayload_) {
      // The limits are tested only between frames, so a message is not cut short and the last one
      // may go past maxBytes.
      if (out.size() - start >= maxFrames || bytes >= maxBytes || pos == size) break;
      size_t taken = 0;
      if (headLen_ == 0) taken = ParseHeader(reinterpret_cast<const uint8_t*>(data + pos), size - pos);
      if (error_) break;
      if (taken != 0) {
        pos += taken;
      } else {
        // The header is cut: gather it byte by byte (at most 14).
        while (pos < size && taken == 0 && !error_) {
          // Single steps make sure that no payload byte ends up in head_: parsing succeeds on the
          // very byte that completes the header.
          head_[headLen_++] = static_cast<uint8_t>(data[pos++]);
          taken = ParseHeader(head_, headLen_);
        }
        if (taken == 0) break;
        headLen_ = 0;
      }
      inPayload_ = true;
      // A whole single-frame message in this piece is cut out directly.
      if (op_ == 0x1 || op_ == 0x2) {
        // This path goes round message_ and utf8_, which is possible because a first frame with
        // FIN has no fragments before or after it.
        if (fin_ && remain_ <= size - pos) {
          std::string text(data + pos, static_cast<size_t>(remain_));
          if (masked_) Unmask(text.data(), text.size(), 0);
          if (!binary_ && !base::ValidUTF8(text)) {
            Fail(bws::error::bad_frame_payload, kBadPayload);
            break;
          }
          pos += text.size();
          bytes += text.size();
          inPayload_ = false;
          out.push_back(Frame{binary_, std::move(text)});
          continue;
        }
      }
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remain_, size - pos));
    // Out of input in the middle of a payload. An empty payload also gives n == 0 but must go on,
    // since TakePayload is what completes the frame.
    if (n == 0 && remain_ != 0) break;
    if (!TakePayload(data + pos, n, out, bytes)) break;
    pos += n;
  }
  return pos;
}

std::optional<FrameParser::Control> FrameParser::TakeControl() {
  auto c = std::move(pending_);
  // Moving from an optional leaves it engaged, so without the reset Feed would keep stopping at a
  // control frame already taken.
  pending_.reset();
  return c;
}

}  // namespace vorlan::websocket
