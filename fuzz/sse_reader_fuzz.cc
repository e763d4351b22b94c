// The server-sent-event reader: the same bytes fed whole and in chunks
// (chunk sizes taken from the first bytes) give the same messages.
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "responses/sse.h"

namespace {

bool SameMessages(const std::vector<vorlan::responses::SseMessage>& a,
                  const std::vector<vorlan::responses::SseMessage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  if (size < 2) return 0;
  const size_t step_a = data[0] % 16 + 1, step_b = data[1] % 64 + 1;
  const std::string_view text = fuzz::Text(data + 2, size - 2);

  std::vector<responses::SseMessage> whole;
  responses::SseParser().Feed(text, &whole);

  std::vector<responses::SseMessage> chunked;
  responses::SseParser parser;
  for (size_t i = 0, n = 0; i < text.size(); ++n) {
    const size_t len = n % 2 == 0 ? step_a : step_b;
    parser.Feed(text.substr(i, len), &chunked);
    i += len;
  }
  if (!SameMessages(whole, chunked)) std::abort();
  return 0;
}
