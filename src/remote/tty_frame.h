// The runtime's binary terminal frame and the two result readers of the
// terminal list and attach replies. Pure functions, safe from any thread.
//
// Frame layout: version (1), kind (1 input, 2 output, 3 resize, 4 closed),
// flags (0 when sent), id length N (1 to 255), the id, then the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::remote {

inline constexpr uint8_t kTTYFrameInput = 1;
inline constexpr uint8_t kTTYFrameOutput = 2;
inline constexpr uint8_t kTTYFrameResize = 3;
inline constexpr uint8_t kTTYFrameClosed = 4;

struct runtimeTTYFrame {
  uint8_t Version = 0;
  uint8_t Kind = 0;
  uint8_t Flags = 0;
  std::string TerminalID;
  std::string Payload;
};

base::Result<std::string> encodeRuntimeTTYFrame(uint8_t kind, uint8_t flags, std::string_view id,
                                                std::string_view payload);
base::Result<runtimeTTYFrame> decodeRuntimeTTYFrame(std::string_view data);

// The bytes of a standard (padded) base64 text under key; none when the key
// is missing, not a string, blank or not valid base64.
std::optional<std::string> runtimeResultBase64Bytes(const std::optional<base::Json>& result, const char* key);
// The trimmed ids of "sessions" entries that are objects, not "closed" and
// have a non-blank "terminalId", in list order.
std::vector<std::string> runtimeResultTerminalIDs(const std::optional<base::Json>& result);

}  // namespace vorlan::remote
