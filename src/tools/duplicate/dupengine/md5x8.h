// Private to the package: MD5 of eight messages at once in AVX2 lanes, for
// the hot paths (a file's token hashes and its frame hashes). The digests are
// those of OpenSSL's MD5, which stays the reference (TokenHash, FrameHash) and
// the fallback on processors without AVX2; a test compares the two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlan::tools::duplicate::dupengine::internal {

// Whether this processor runs the eight-lane code.
bool HaveMd5x8();

// The first 10 digest bytes of eight messages of one length: message i is
// the len bytes at base + i * stride. out receives 8 * 10 bytes.
void Md5x8SameLength(const uint8_t* base, size_t stride, size_t len, uint8_t* out);

// The first 10 digest bytes of eight messages of at most 55 bytes each
// (one MD5 block): message i is lens[i] bytes at msgs[i].
void Md5x8Short(const uint8_t* const msgs[8], const size_t lens[8], uint8_t* out);

// Whether this processor runs the sixteen-lane code (AVX-512F).
bool HaveMd5x16();

// Md5x8SameLength over sixteen messages; out receives 16 * 10 bytes.
void Md5x16SameLength(const uint8_t* base, size_t stride, size_t len, uint8_t* out);

}  // namespace vorlan::tools::duplicate::dupengine::internal
