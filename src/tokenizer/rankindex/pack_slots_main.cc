// Builds a packed rank table's slot table when the library is built:
//   vorlan-pack-slots <ranks.bin> <out.slots>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tokenizer/rankindex/rankindex.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <ranks.bin> <out.slots>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  std::string why;
  const auto* begin = reinterpret_cast<const unsigned char*>(blob.data());
  const auto ranks = vorlan::tokenizer::rankindex::ParseRanks(begin, begin + blob.size(), &why);
  if (!ranks) {
    std::fprintf(stderr, "%s: %s\n", argv[1], why.c_str());
    return 1;
  }
  const std::string tmp = std::string(argv[2]) + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << vorlan::tokenizer::rankindex::PackSlots(*ranks);
  out.close();
  if (!out || std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}
