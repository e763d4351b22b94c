// Base64 as Go's encoding/base64 writes and reads it (RFC 4648): the
// standard alphabet ("+/") and the URL one ("-_"), each with "=" padding or
// without it (Go's StdEncoding, URLEncoding, RawStdEncoding, RawURLEncoding).
//
// Threads: pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::base {

enum class Base64 {
  kStd,     // "+/", padded: data URLs, JSON byte strings, HTTP Basic credentials
  kURL,     // "-_", padded
  kRawStd,  // "+/", no padding
  kRawURL,  // "-_", no padding: JWT segments, PKCE verifiers and challenges
};

std::string EncodeBase64(std::string_view bytes, Base64 encoding = Base64::kStd);
void AppendBase64(std::string& out, std::string_view bytes, Base64 encoding = Base64::kStd);

// The bytes text stands for, read as Go's DecodeString reads it: "\r" and
// "\n" are skipped wherever they stand; a padded encoding needs its last
// quantum filled with "=", a raw one refuses "=". Bits left over in the last
// character are ignored. Anything else fails with Go's "illegal base64 data
// at input byte N", N counting the bytes of text as given.
Result<std::string> DecodeBase64(std::string_view text, Base64 encoding = Base64::kStd);

}  // namespace vorlan::base
