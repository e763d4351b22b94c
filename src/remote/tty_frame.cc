/*
 * Packs a terminal frame into one byte string, unpacks it again, and pulls terminal ids and base64
 * bytes out of JSON replies. The encoder and decoder mirror each other: four header bytes, then
 * the id, then the payload running to the end of the data, so the payload needs no length field.
 * Frame problems come back as errors, while the JSON readers treat a wrong shape as nothing found.
 */
#include "remote/tty_frame.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace vorlan::remote {

namespace {

std::string TrimFrameText(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Result<std::string> encodeRuntimeTTYFrame(uint8_t kind, uint8_t flags, std::string_view id,
                                                std::string_view payload) {
  if (id.empty()) return std::unexpected(base::Error("session id is required"));
  // The id length travels in a single byte. An id of 256 bytes would wrap to 0 and the decoder
  // would then misread the frame.
  if (id.size() > 255) return std::unexpected(base::Error(fmt::format("session id too long: {}", id.size())));
  std::string out;
  out.reserve(4 + id.size() + payload.size());
  out.push_back(static_cast<char>(1));
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(id.size()));
  out.append(id);
  out.append(payload);
  return out;
}

base::Result<runtimeTTYFrame> decodeRuntimeTTYFrame(std::string_view data) {
  if (data.size() < 4) return std::unexpected(base::Error("tty frame too short"));
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (byte(0) != 1) return std::unexpected(base::Error(fmt::format("unsupported tty frame version {}", byte(0))));
  const size_t n = byte(3);
  // The length byte comes from the input, so it is checked before slicing. With a length of 5 the
  // frame needs at least 9 bytes; exactly 9 gives an empty payload.
  if (data.size() < 4 + n) return std::unexpected(base::Error("invalid tty frame session id length"));
  if (n == 0) return std::unexpected(base::Error("tty frame session id is required"));
  runtimeTTYFrame f;
  f.Version = byte(0);
  f.Kind = byte(1);
  f.Flags = byte(2);
  f.TerminalID = std::string(data.substr(4, n));
  f.Payload = std::string(data.substr(4 + n));
  return f;
}

std::optional<std::string> runtimeResultBase64Bytes(const std::optional<base::Json>& result, const char* key) {
  if (!result || !result->is_object()) return std::nullopt;
  auto it = result->find(key);
  if (it == result->end() || !it->is_string()) return std::nullopt;
  // Trimming lets a trailing newline or padding around the text pass without failing the decode.
  const std::string text = TrimFrameText(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  auto bytes = base::DecodeBase64(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::string> runtimeResultTerminalIDs(const std::optional<base::Json>& result) {
  std::vector<std::string> ids;
  if (!result || !result->is_object()) return ids;
  auto sessions = result->find("sessions");
  if (sessions == result->end() || !sessions->is_array()) return ids;
  for (const auto& entry : *sessions) {
    if (!entry.is_object()) continue;
    std::string state;
    if (auto s = entry.find("state"); s != entry.end() && s->is_string()) state = TrimFrameText(s->get_ref<const std::string&>());
    // A missing or non-text state leaves this empty, so such an entry still counts as open.
    if (state == "closed") continue;
    std::string id;
    if (auto s = entry.find("terminalId"); s != entry.end() && s->is_string()) id = TrimFrameText(s->get_ref<const std::string&>());
    if (id.empty()) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace vorlan::remote
