#include "multiplan/multiplan.h"

#include <algorithm>

#include "base/random.h"
#include "multiplan/internal.h"

namespace vorlan::multiplan {

PlanRunner::~PlanRunner() = default;
AgentCreator::~AgentCreator() = default;
Manager::~Manager() = default;

namespace {

struct providerPrefix {
  std::string_view prefix;
  std::string_view provider;
};

constexpr providerPrefix kProviderPrefixes[] = {
    {"claude", "anthropic"}, {"gpt", "openai"},   {"codex", "openai"},
    {"vexil", "openai"},     {"gemini", "google"}, {"kimi", "moonshot"},
    {"copilot-", "github-copilot"},
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string InferProvider(std::string_view modelID) {
  for (const auto& p : kProviderPrefixes)
    if (modelID.starts_with(p.prefix)) return std::string(p.provider);
  return "";
}

std::vector<ModelInfo> SelectModelsFrom(const std::vector<ModelInfo>& table, const std::string& currentModel) {
  bool listed = false;
  std::vector<ModelInfo> others;
  for (const auto& m : table) {
    if (m.ID == currentModel) {
      listed = true;
    } else {
      others.push_back(m);
    }
  }
  if (listed) return others;
  const std::string provider = InferProvider(lowerASCII(currentModel));
  if (!provider.empty()) {
    std::vector<ModelInfo> otherProviders;
    for (const auto& m : table)
      if (m.Provider != provider) otherProviders.push_back(m);
    if (otherProviders.size() >= 2) return {otherProviders[0], otherProviders[1]};
  }
  return std::vector<ModelInfo>(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, table.size())));
}

const std::vector<ModelInfo>& comparisonModels() {
  static const std::vector<ModelInfo> table = {
      {"claude-opus-4-7", "Claude Opus 4.7", "anthropic"},
      {"gpt-5.4-1m", "GPT-5.4 1M", "openai"},
      {"gemini-3.1-pro", "Gemini 3.1 Pro", "google"},
  };
  return table;
}

std::string sanitizeModelName(std::string_view model) {
  std::string out;
  bool pendingDash = false;
  for (char c : lowerASCII(model)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash && !out.empty()) out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;
    }
  }
  if (out.size() > 20) out.resize(20);
  return out;
}

std::string generateRandomSuffix(int n) {
  if (n <= 0) return "";
  return base::MustRandom(base::RandomHex(static_cast<size_t>(n)));
}

std::string generateAgentID(std::string_view model) {
  return fmt::format("multiplan-{}-{}", sanitizeModelName(model), generateRandomSuffix(5));
}

std::string planFileName(std::string_view model) {
  return fmt::format("multiplan-{}-{}.md", sanitizeModelName(model), generateRandomSuffix(5));
}

std::string_view firstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A byte that starts a character (not a continuation byte).
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::string errText(const std::optional<base::Error>& err) { return err ? err->Message() : "<nil>"; }

std::vector<ModelInfo> SelectModels(const std::string& currentModel) {
  return SelectModelsFrom(comparisonModels(), currentModel);
}

}  // namespace vorlan::multiplan
