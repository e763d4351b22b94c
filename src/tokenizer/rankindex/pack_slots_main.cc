// Builds a packed rank table's slot table when the library is built:
//   vorlan-pack-slots <ranks.bin> <out.slots>
#include <cstdio>
#include <memory>
#include <string>

#include "tokenizer/rankindex/rankindex.h"

namespace {

// unique_ptr runs its deleter only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <ranks.bin> <out.slots>\n", argv[0]);
    return 2;
  }
  std::string blob;
  {
    File in(std::fopen(argv[1], "rbe"));
    char buf[64 * 1024];
    size_t n = 0;
    while (in && (n = std::fread(buf, 1, sizeof buf, in.get())) > 0) blob.append(buf, n);
    // A zero from fread means either the end of the file or an error, and ferror tells them apart.
    // The null test comes first because ferror needs an open stream.
    if (!in || std::ferror(in.get())) {
      std::fprintf(stderr, "%s: cannot read\n", argv[1]);
      return 1;
    }
  }
  std::string why;
  const auto* begin = reinterpret_cast<const unsigned char*>(blob.data());
  const auto ranks = vorlan::tokenizer::rankindex::ParseRanks(begin, begin + blob.size(), &why);
  if (!ranks) {
    std::fprintf(stderr, "%s: %s\n", argv[1], why.c_str());
    return 1;
  }
  // The table is written under a sibling name and renamed at the end, so a failed write leaves the
  // output path as it was.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  const std::string packed = vorlan::tokenizer::rankindex::PackSlots(*ranks);
  File out(std::fopen(tmp.c_str(), "wbe"));
  // fclose flushes what is still buffered, so its result counts as part of the write. release
  // keeps the deleter from closing the same stream again.
  const bool written = out && std::fwrite(packed.data(), 1, packed.size(), out.get()) == packed.size() &&
                       std::fclose(out.release()) == 0;
  if (!written || std::rename(tmp.c_str(), argv[2]) != 0) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}
