// What read_file says about a file that is not text: a NUL byte anywhere, or
// a signature that only binary formats start with, makes a file binary; its
// kind is named from its first bytes (then its extension), and a byte range
// of it is shown as a hex dump with the printable bytes beside it.
//
// Private to the package. Pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlan::tools::filesystem {

// How many leading bytes the signatures look at (a tar header's "ustar"
// sits at 257).
inline constexpr size_t kBinarySniffBytes = 264;

struct BinaryKind {
  std::string name;            // "ELF executable or shared library", ... "binary data"
  bool binary_only = false;    // the signature never starts a text file
};

// head: the file's first bytes (at most kBinarySniffBytes are read); ext:
// the lower-cased extension with its dot, or "".
BinaryKind SniffBinaryKind(std::string_view head, std::string_view ext);

// "00000010: 7f45 4c46 0201 0100 0000 0000 0000 0000  .ELF............"
// lines of 16 bytes, numbered from offset.
std::string HexDump(std::string_view bytes, int64_t offset);

}  // namespace vorlan::tools::filesystem
