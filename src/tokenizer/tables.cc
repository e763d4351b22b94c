// The package's model tables. Keys are lower-case model-id prefixes; a longer
// key always wins, so lookup order never matters.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "buildsettings/buildsettings.h"
#include "copilot/copilot.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::tokenizer {
namespace {

using Entry = std::pair<std::string, std::size_t>;

// The answer of both window functions when no row gives a value, as for o3.
constexpr std::size_t kDefaultWindow = 128000;
// Stands in for the fine-tuned prefix, which is a build setting read at use.
constexpr std::string_view kFineTunedKey = "\x01";

// The cast to unsigned char matters: tolower is undefined for a negative char, which bytes above
// 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The setting is lowered because it is compared with lowered ids. It may come back empty, and
// every id starts with an empty string, so callers must skip empty keys.
std::string KeyText(std::string_view key) {
  if (key == kFineTunedKey) return Lower(buildsettings::FineTunedModelPrefix());
  return std::string(key);
}

const std::vector<std::pair<std::string_view, std::string_view>>& EncodingTable() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"gpt-5", "o200k_base"},         {"gpt-5.1", "o200k_base"},
      {"gpt-5.2", "o200k_base"},       {"gpt-5.2-codex", "o200k_base"},
      {"gpt-5.3-codex", "o200k_base"}, {"gpt-5.5", "o200k_base"},
      {"gpt-5.4-mini", "o200k_base"},  {"gpt-5.4-nano", "o200k_base"},
      {"gpt-5.4-1m", "o200k_base"},    {"codex", "o200k_base"},
      {"vexil", "o200k_base"},         {kFineTunedKey, "o200k_base"},
      {"claude", "p50k_base"},         {"anthropic", "p50k_base"},
      {"copilot-gpt", "o200k_base"},   {"copilot-claude", "p50k_base"},
  };
  return table;
}

// One row joins two tables. A zero takes the row out of one lookup only, and a shorter key may
// then answer there.
struct WindowRow {
  std::string_view key;
  std::size_t window;  // 0: the context-window table lacks the key
  std::size_t prompt;  // 0: the maximum-prompt table lacks the key
};

const std::vector<WindowRow>& WindowTable() {
  static const std::vector<WindowRow> table = {
      {"gpt-5", 400000, 272000},
      {"gpt-5.1", 400000, 272000},
      {"gpt-5.2", 400000, 272000},
      {"gpt-5.5", 922000, 1050000},
      {"gpt-5.4", 400000, 272000},
      {"gpt-5.4-mini", 400000, 272000},
      {"gpt-5.4-nano", 400000, 272000},
      {"gpt-5.4-1m", 922000, 1050000},
      {"gpt-5.2-codex", 258000, 272000},
      {"gpt-5.3-codex", 258000, 272000},
      {"gpt-5.3-codex-spark", 128000, 128000},
      {"codex", 400000, 272000},
      {"vexil", 400000, 272000},
      {kFineTunedKey, 400000, 272000},
      {"copilot-claude-sonnet-4-5", 200000, 200000},
      {"copilot-gpt-4.1", 1047576, 1000000},
      {"copilot-gemini-2.5-pro", 1000000, 900000},
      {"kimi-k2.5", 262144, 200000},
      {"kimi-k2.6", 262144, 200000},
      {"kimi-k2", 131072, 128000},
      {"vexil-bastion", 262144, 200000},
      {"nemotrol-3-super", 256000, 256000},
      {"claude-opus-4-6-1m", 1000000, 200000},
      {"claude-opus-4-7", 1000000, 200000},
      {"claude-opus-secret-1m", 1000000, 0},
      {"claude-sonnet-4-6-1m", 1000000, 200000},
      {"claude-sonnet-4-5-1m", 1000000, 0},
      {"anthropic-opus-4-6-1m", 0, 200000},
      {"claude-opus-4-6", 200000, 200000},
      {"claude-sonnet-4-6", 200000, 200000},
      {"claude-sonnet-4-5", 200000, 200000},
      {"claude-opus-4-5", 200000, 200000},
      {"claude-haiku-4-5", 200000, 200000},
      {"claude", 200000, 200000},
      {"gemini-3", 1000000, 900000},
      {"devstral", 256000, 200000},
  };
  return table;
}

// The value of the longest key prefixing id among rows where pick gives a
// value; 0 when none.
template <typename Pick>
std::size_t LongestPrefix(const std::string& id, Pick pick) {
  std::size_t best_len = 0, best = 0;
  bool found = false;
  for (const auto& row : WindowTable()) {
    const std::size_t v = pick(row);
    if (v == 0) continue;
    const std::string key = KeyText(row.key);
    if (key.empty() || !id.starts_with(key)) continue;
    // Two matching keys of equal length are the same text, which needs a fine-tuned setting that
    // repeats a fixed key; the earlier row then stays.
    if (!found || key.size() > best_len) {
      best_len = key.size();
      best = v;
      found = true;
    }
  }
  return best;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EncodingForModel(std::string_view model) {
  const std::string id = Lower(model);
  // The first matching key is taken, not the longest. Fixed keys that overlap, such as gpt-5 and
  // gpt-5.2-codex, name the same encoding, so their order does not change the result; a new
  // overlapping key with another encoding would have to come before the shorter one.
  for (const auto& [key, enc] : EncodingTable()) {
    const std::string k = KeyText(key);
    if (!k.empty() && id.starts_with(k)) return std::string(enc);
  }
  return "";
}

// A copilot- id takes its window from the cached model list if that has a positive one. Otherwise
// it goes to the table with its prefix still on, since the table's Copilot keys carry it.
std::size_t GetContextWindowSize(std::string_view model) {
  const std::string id = Lower(model);
  if (id.starts_with("copilot-")) {
    // Eight is the length of the copilot- prefix, which the cached ids are compared without. The
    // view points into id, which lives to the end of the function.
    const std::string_view rest = std::string_view(id).substr(8);
    auto models = copilot::LoadCachedModels();
    if (models) {
      for (const auto& m : *models) {
        // An entry without limits is passed over, so a later entry with the same id can still
        // answer. One that has limits but no positive window ends the search at the break below,
        // and the table decides.
        if (!EqualFold(m.ID, rest) || !m.Capabilities || !m.Capabilities->Limits) continue;
        const long long window = m.Capabilities->Limits->MaxContextWindowTokens;
        if (window > 0) return static_cast<std::size_t>(window);
        break;
      }
    }
  }
  const std::size_t v = LongestPrefix(id, [](const WindowRow& r) { return r.window; });
  return v ? v : kDefaultWindow;
}

// Uses the table alone, even for copilot- ids, so a cached window never changes the prompt length.
// The two results can differ either way: anthropic-opus-4-6-1m has a prompt of 200000 here but
// only the default window of 128000.
std::size_t GetMaxPromptLength(std::string_view model) {
  const std::string id = Lower(model);
  const std::size_t v = LongestPrefix(id, [](const WindowRow& r) { return r.prompt; });
  return v ? v : kDefaultWindow;
}

// Keeps its own prefix list, apart from the encoding table: o3 is true here though it has no
// encoding, and copilot-gpt-4.1 is false because the test looks only at the start of the id. The
// ft:gpt- prefix is fixed and does not follow the fine-tuned setting.
bool IsOpenAIModel(std::string_view model) {
  const std::string id = Lower(model);
  for (std::string_view p : {"gpt-", "codex", "vexil", "ft:gpt-", "o1", "o3", "o4"}) {
    if (id.starts_with(p)) return true;
  }
  return false;
}

}  // namespace vorlan::tokenizer
