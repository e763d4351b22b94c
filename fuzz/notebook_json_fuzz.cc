// The notebook reader's fast JSON path against the library parser: for any
// text, both accept or both refuse, and an accepted text gives one value.
#include <cstdlib>

#include "base/json.h"
#include "fuzz/fuzz_input.h"
#include "tools/notebook/fast_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const std::string_view text = fuzz::Text(data, size);
  auto fast = tools::notebook::ParseNotebookJSON(text);
  auto slow = base::ParseJSON(text);
  if (fast.has_value() != slow.has_value()) std::abort();
  if (fast && *fast != *slow) std::abort();
  return 0;
}
