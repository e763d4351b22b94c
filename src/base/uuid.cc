/*
 * Draws 16 random bytes, stamps the UUID bits into them and writes them as hex over a string
 * pre-filled with hyphens.
 */
#include "base/uuid.h"

#include "base/hex.h"
#include "base/random.h"

namespace vorlan::base {

Result<std::string> NewUUIDv4() {
  unsigned char b[16];
  if (auto filled = RandomFill(b, sizeof b); !filled) return Fail(filled.error());
  // Sets version 4 and the variant bits: 0xff becomes 0x4f here and 0xbf below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out(36, '-');
  char* p = HexEncodeTo(out.data(), b, 4);
  p = HexEncodeTo(p + 1, b + 4, 2);
  p = HexEncodeTo(p + 1, b + 6, 2);
  p = HexEncodeTo(p + 1, b + 8, 2);
  HexEncodeTo(p + 1, b + 10, 6);
  return out;
}

}  // namespace vorlan::base
