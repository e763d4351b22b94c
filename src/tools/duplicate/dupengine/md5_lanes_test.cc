/*
 * Hashes overlapping slices of one generated text in eight and in sixteen lanes and compares each
 * lane's 10 bytes with FrameHashId of the same slice; a width the processor lacks is skipped.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/duplicate/dupengine/dupengine.h"
#include "tools/duplicate/dupengine/md5x8.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// The lane code against OpenSSL's MD5 over overlapping messages of lengths
// around every block and padding boundary (one or two tail blocks).
TEST(DupMd5Lanes, LanesMatchTheReferenceDigest) {
  std::string text;
  for (int i = 0; i < 4096; i++) text.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  const auto* base = reinterpret_cast<const uint8_t*>(text.data());
  // 55 is the last length whose padding fits one tail block (55 + 9 = 64) and 56 the first to need
  // two; 119 and 120 repeat that after one full block.
  for (size_t len : {0, 1, 20, 55, 56, 63, 64, 65, 119, 120, 128, 700, 1000}) {
    if (internal::HaveMd5x8()) {
      uint8_t out[8 * 10];
      internal::Md5x8SameLength(base, 20, len, out);
      for (int i = 0; i < 8; i++) {
        const FrameId want = FrameHashId(text.substr(static_cast<size_t>(i) * 20, len));
        EXPECT_EQ(std::memcmp(out + 10 * i, want.data(), 10), 0) << "x8 len " << len << " lane " << i;
      }
    }
    if (internal::HaveMd5x16()) {
      uint8_t out[16 * 10];
      // At stride 20 the full blocks go through Block16Stride20 and the tails through Block16.
      internal::Md5x16SameLength(base, 20, len, out);
      for (int i = 0; i < 16; i++) {
        const FrameId want = FrameHashId(text.substr(static_cast<size_t>(i) * 20, len));
        EXPECT_EQ(std::memcmp(out + 10 * i, want.data(), 10), 0) << "x16 len " << len << " lane " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
