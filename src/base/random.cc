/*
 * Draws bytes from OpenSSL and shapes them into strings, hex digits and tokens. RandomFill makes
 * the only call to the source: RandomBytes and RandomToken draw through it, and RandomHex through
 * RandomBytes, so a failed draw travels up as an error Result with its text. MustRandom turns such
 * an error into an abort.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/hex.h"

namespace vorlan::base {

Result<void> RandomFill(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes counts in int, so a larger request is drawn in chunks; a failure in a later chunk
    // leaves the earlier ones written.
    const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      const unsigned long code = ERR_get_error();
      char reason[256] = "no reason given";
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      return Fail("random source failed: {}", reason);
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Ok();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto filled = RandomFill(reinterpret_cast<unsigned char*>(out.data()), n); !filled) {
    return Fail(filled.error());
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes((n + 1) / 2);
  if (!bytes) return Fail(bytes.error());
  std::string out = HexEncode(*bytes);
  out.resize(n);
  return out;
}

Result<std::string> RandomToken(size_t n, std::string_view alphabet) {
  const size_t size = alphabet.size();
  // Checked before the modulo below, which an empty alphabet would turn into a division by zero.
  if (size < 2 || size > 256) return Fail("random token: alphabet of {} characters", size);
  // Bytes below limit fold evenly onto the alphabet.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(size);
  std::string out;
  out.reserve(n);
  unsigned char pool[64];
  while (out.size() < n) {
    // As many bytes as characters still wanted; a drawn-again byte costs a
    // later round.
    const size_t want = std::min(n - out.size(), sizeof pool);
    if (auto filled = RandomFill(pool, want); !filled) return Fail(filled.error());
    for (size_t i = 0; i < want; ++i) {
      // With 36 characters limit is 252: byte 251 gives index 35, and 252 to 255 are dropped.
      if (pool[i] < limit) out.push_back(alphabet[pool[i] % size]);
    }
  }
  return out;
}

std::string MustRandom(Result<std::string> value) {
  if (value) return std::move(*value);
  std::fprintf(stderr, "vorlan: %s; no value worth having can be made without it\n",
               value.error().Message().c_str());
  std::abort();
}

}  // namespace vorlan::base
