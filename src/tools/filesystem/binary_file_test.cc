/*
 * Checks kind naming through a table of heads and extensions, covering signature matches, the fall
 * back to the extension and the generic name, then compares a two-line hex dump character for
 * character.
 */
#include "tools/filesystem/binary_file.h"

#include <gtest/gtest.h>

namespace vorlan::tools::filesystem {
namespace {

using namespace std::string_view_literals;

TEST(SniffBinaryKind, SignaturesThenExtensions) {
  std::string tar(512, '\0');
  // Five bytes replace five, so the block stays 512 long with the magic at its offset. The table
  // below only views this string, which must therefore outlive it.
  tar.replace(257, 5, "ustar");
  struct Case {
    std::string_view head;
    std::string_view ext;
    std::string_view name;
    bool binary_only;
  };
  const Case cases[] = {
      {"\x7f" "ELF\x02\x01"sv, "", "ELF executable or shared library", true},
      {"PK\x03\x04\x14\x00"sv, ".docx", "zip archive", true},
      {"\x1f\x8b\x08"sv, ".tgz", "gzip compressed data", true},
      {"SQLite format 3\x00\x10"sv, "", "SQLite database", true},
      {"\x00" "asm\x01"sv, ".wasm", "WebAssembly module", true},
      // Letters only: they name the kind, they do not make a file binary.
      {"%PDF-1.7\n"sv, ".pdf", "PDF document", false},
      {"MZ hello"sv, "", "Windows executable", false},
      {tar, ".tar", "tar archive", false},
      // A signature longer than the head is no match.
      {"\x89PNG"sv, "", "binary data", false},
      {"\x01\x02"sv, ".pyc", "Python bytecode", false},
      {"\xff\xfeh\x00i\x00"sv, ".txt", "UTF-16 text (little-endian)", false},
      {""sv, "", "binary data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryKind kind = SniffBinaryKind(c.head, c.ext);
    EXPECT_EQ(kind.name, c.name);
    EXPECT_EQ(kind.binary_only, c.binary_only);
  }
}

TEST(HexDump, SixteenBytesALineWithThePrintableOnes) {
  EXPECT_EQ(HexDump("", 0), "");
  // The input is 13 + 3 + 2 = 18 bytes, so two spill onto a second line numbered 4096 + 16 =
  // 0x1010. "ab" is a separate literal because both letters are hex digits and would extend the
  // \xff escape.
  EXPECT_EQ(HexDump("Hello, world!\x00\x01\xff" "ab"sv, 4096),
            "00001000: 4865 6c6c 6f2c 2077 6f72 6c64 2100 01ff  Hello, world!...\n"
            "00001010: 6162                                     ab\n");
}

}  // namespace
}  // namespace vorlan::tools::filesystem
