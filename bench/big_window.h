// A 5,000-item window of about 20 MB (user text, reasoning, calls and their
// outputs in turn) and its JSON text, shared by the benchmarks that measure a
// pass over the window against one parse of it.
#pragma once

#include <string>

#include "agent/window/window_items.h"
#include "base/json.h"

namespace vorlan::bench {

using vorlan::agent::Window;
using vorlan::agent::WindowItem;
using vorlan::base::OrderedJson;

// Builds one large, repeatable conversation and its JSON array, each made on first use and then
// kept for the whole program. The filler cycles through six short pieces from a seed, with quotes,
// line breaks, tabs and a two-byte character, so that JSON escaping and UTF-8 get real work. It
// adds whole pieces, so a text may run up to nine bytes past the size asked for. The JSON text is
// joined from the window's own items, so the two agree.
inline std::string Filler(size_t bytes, int seed) {
  std::string s;
  s.reserve(bytes);
  const char* words[] = {"alpha ", "beta\n", "gamma \"q\" ", "caf\xc3\xa9 ", "line\t", "{x: 1} "};
  for (int i = seed; s.size() < bytes; ++i) s += words[i % 6];
  return s;
}

inline const Window& BigWindow() {
  static const Window window = [] {
    Window w;
    const size_t kItems = 5000;
    const size_t kItemBytes = 4000;
    // Each pass adds one item, so the four kinds get 1,250 items each.
    for (size_t i = 0; w.size() < kItems; ++i) {
      int seed = static_cast<int>(i);
      std::string id = "call_" + std::to_string(i);
      switch (i % 4) {
        case 0:
          w.push_back(WindowItem::Built(
              OrderedJson{{"role", "user"}, {"content", Filler(kItemBytes, seed)}}));
          break;
        case 1:
          w.push_back(WindowItem::Built(OrderedJson{
              {"type", "reasoning"},
              {"id", "rs_" + std::to_string(i)},
              {"summary", {{{"type", "summary_text"}, {"text", Filler(kItemBytes, seed)}}}}}));
          break;
        case 2:
          w.push_back(WindowItem::Built(OrderedJson{{"type", "function_call"},
                                                    {"id", "fc_" + std::to_string(i)},
                                                    {"call_id", id},
                                                    {"name", "edit_file"},
                                                    {"arguments", Filler(kItemBytes, seed)}}));
          break;
        default:
          w.push_back(WindowItem::Built(OrderedJson{{"type", "function_call_output"},
                                                    {"call_id", "call_" + std::to_string(i - 1)},
                                                    {"output", Filler(kItemBytes, seed)}}));
      }
    }
    return w;
  }();
  return window;
}

inline const std::string& BigWindowJSON() {
  static const std::string text = [] {
    std::string t = "[";
    for (const auto& item : BigWindow()) {
      // The text starts as a lone bracket, so a size above 1 means an item is already there and a
      // comma is due.
      if (t.size() > 1) t += ',';
      t += item.JSON();
    }
    return t + "]";
  }();
  return text;
}

}  // namespace vorlan::bench
