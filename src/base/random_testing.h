// For tests: OpenSSL's random source replaced while an object lives, so a
// test can see what a caller does with given bytes or with a failed source.
//
// The source hands out the bytes given, in order, and fails every draw that
// asks for more than are left (a draw is all or nothing, as RAND_bytes is).
// The replacement is process-wide: hold it only while no other thread
// draws. Not for product code.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <string_view>

namespace vorlan::base {

class ScopedRandomSource {
 public:
  // No bytes: every draw fails.
  explicit ScopedRandomSource(std::string_view bytes = {}) {
    left() = std::string(bytes);
    static const RAND_METHOD method = {nullptr, &draw, nullptr, nullptr, &draw, &status};
    RAND_set_rand_method(&method);
  }
  ~ScopedRandomSource() {
    RAND_set_rand_method(nullptr);
    left().clear();
  }
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  static std::string& left() {
    static std::string bytes;
    return bytes;
  }
  static int draw(unsigned char* out, int n) {
    std::string& bytes = left();
    if (n < 0 || static_cast<size_t>(n) > bytes.size()) return 0;
    std::memcpy(out, bytes.data(), static_cast<size_t>(n));
    bytes.erase(0, static_cast<size_t>(n));
    return 1;
  }
  static int status() { return 1; }
};

}  // namespace vorlan::base
