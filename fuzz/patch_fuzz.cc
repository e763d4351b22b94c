// The apply_patch text: parsing, the paths it names, and applying each
// update's chunks to a file text (the part after the first NUL byte).
#include "fuzz/fuzz_input.h"
#include "tools/code2/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const fuzz::Parts in = fuzz::SplitAtNul(fuzz::Text(data, size));
  (void)tools::code2::PatchPaths(in.first);
  auto hunks = tools::code2::ParsePatch(in.first);
  if (!hunks) return 0;
  for (const auto& hunk : *hunks) {
    if (hunk.Type == "update") (void)tools::code2::DeriveNewContentsFromString(in.rest, hunk.Chunks);
  }
  return 0;
}
