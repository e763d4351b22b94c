/*
 * Names a file's kind by comparing its leading bytes with a table of signatures, then its
 * extension with a second table, and renders bytes as hex lines with their printable characters
 * beside them. The signature scan stops at the first match, so the extension counts only when no
 * signature fits, and a generic name is the last resort. Both tables are constant and nothing is
 * kept between calls.
 */
#include "tools/filesystem/binary_file.h"

#include <fmt/format.h>

namespace vorlan::tools::filesystem {
namespace {

struct Signature {
  size_t at;
  std::string_view bytes;
  std::string_view name;
  // A signature made of plain letters (%PDF-, GIF8, BZh) may open a text
  // file too; it names the kind of a file found binary otherwise, but does
  // not make it binary.
  bool binary_only;
};

using namespace std::string_view_literals;

// The first match wins, so an entry that extends a shorter one at the same offset must stand
// before it. The sv suffix keeps embedded NUL bytes in the length. Literals are split where the
// next letter is a hex digit, since "\x7fELF" would read the E as part of the escape.
constexpr Signature kSignatures[] = {
    {0, "\x7f" "ELF"sv, "ELF executable or shared library", true},
    {0, "\x89PNG\r\n\x1a\n"sv, "PNG image", true},
    {0, "\xff\xd8\xff"sv, "JPEG image", true},
    {0, "GIF87a"sv, "GIF image", false},
    {0, "GIF89a"sv, "GIF image", false},
    {0, "%PDF-"sv, "PDF document", false},
    {0, "PK\x03\x04"sv, "zip archive", true},
    {0, "PK\x05\x06"sv, "zip archive (empty)", true},
    {0, "\x1f\x8b"sv, "gzip compressed data", true},
    {0, "BZh"sv, "bzip2 compressed data", false},
    {0, "\xfd" "7zXZ\x00"sv, "xz compressed data", true},
    {0, "\x28\xb5\x2f\xfd"sv, "zstd compressed data", true},
    {0, "7z\xbc\xaf\x27\x1c"sv, "7-zip archive", true},
    {257, "ustar"sv, "tar archive", false},
    {0, "SQLite format 3\x00"sv, "SQLite database", true},
    {0, "\xca\xfe\xba\xbe"sv, "Java class file or Mach-O universal binary", true},
    {0, "\xcf\xfa\xed\xfe"sv, "Mach-O binary", true},
    {0, "\xce\xfa\xed\xfe"sv, "Mach-O binary", true},
    {0, "\x00" "asm"sv, "WebAssembly module", true},
    {0, "MZ"sv, "Windows executable", false},
    {0, "!<arch>\n"sv, "ar archive (static library)", false},
    {0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "Microsoft Office (OLE) document", true},
    {0, "\x1a\x45\xdf\xa3"sv, "Matroska or WebM media", true},
    {4, "ftyp"sv, "MP4 or QuickTime media", false},
    {0, "RIFF"sv, "RIFF media (WAV, AVI or WebP)", false},
    {0, "OggS"sv, "Ogg media", false},
    {0, "ID3"sv, "MP3 audio", false},
    {0, "fLaC"sv, "FLAC audio", false},
    {0, "wOFF"sv, "WOFF font", false},
    {0, "wOF2"sv, "WOFF2 font", false},
    {0, "\x00\x01\x00\x00\x00"sv, "TrueType font", true},
    {0, "OTTO"sv, "OpenType font", false},
    {0, "\x00\x00\x01\x00"sv, "Windows icon", true},
    // Text, but in an encoding whose NUL bytes make it binary here.
    {0, "\xff\xfe"sv, "UTF-16 text (little-endian)", false},
    {0, "\xfe\xff"sv, "UTF-16 text (big-endian)", false},
};

struct Extension {
  std::string_view ext;
  std::string_view name;
};

constexpr Extension kExtensions[] = {
    {".o", "object file"},
    {".obj", "object file"},
    {".so", "shared library"},
    {".a", "static library"},
    {".dll", "Windows library"},
    {".exe", "Windows executable"},
    {".class", "Java class file"},
    {".jar", "Java archive"},
    {".pyc", "Python bytecode"},
    {".wasm", "WebAssembly module"},
    {".db", "database file"},
    {".sqlite", "SQLite database"},
    {".ico", "Windows icon"},
    {".ttf", "TrueType font"},
    {".otf", "OpenType font"},
    {".mp3", "MP3 audio"},
    {".mp4", "MP4 media"},
    {".bin", "binary data"},
};

// A fixed ASCII range, independent of the locale; the bytes of a multi-byte UTF-8 character each
// become a dot.
bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

BinaryKind SniffBinaryKind(std::string_view head, std::string_view ext) {
  for (const Signature& s : kSignatures) {
    // The length test must come first, because substr throws when the start lies past the end. A
    // tar match needs 257 + 5 = 262 bytes of head.
    if (head.size() >= s.at + s.bytes.size() && head.substr(s.at, s.bytes.size()) == s.bytes) {
      return {std::string(s.name), s.binary_only};
    }
  }
  for (const Extension& e : kExtensions) {
    // Compared exactly, so ".PNG"-style capitals or a missing dot find nothing. An extension
    // proves nothing about the content, hence false.
    if (e.ext == ext) return {std::string(e.name), false};
  }
  return {"binary data", false};
}

std::string HexDump(std::string_view bytes, int64_t offset) {
  std::string out;
  // A full line takes 68 characters: 9 for the offset and colon, 40 for eight spaced pairs, 2
  // spaces, 16 characters and the newline.
  out.reserve((bytes.size() / 16 + 1) * 68);
  for (size_t line = 0; line < bytes.size(); line += 16) {
    std::string_view row = bytes.substr(line, 16);
    out += fmt::format("{:08x}:", static_cast<uint64_t>(offset) + line);
    for (size_t i = 0; i < 16; ++i) {
      if (i % 2 == 0) out += ' ';
      if (i < row.size()) {
        // Where char is signed, 0xff would otherwise be formatted as a negative number.
        out += fmt::format("{:02x}", static_cast<unsigned char>(row[i]));
      } else {
        // Blanks in place of the missing digits keep the text column aligned on a short last row.
        out += "  ";
      }
    }
    out += "  ";
    for (char c : row) out += Printable(static_cast<unsigned char>(c)) ? c : '.';
    out += '\n';
  }
  return out;
}

}  // namespace vorlan::tools::filesystem
