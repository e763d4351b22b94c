// The fixed lists of the model catalogue. Every text is literal: selection
// ids and values are stored in users' files and sent to providers.
#include "config/catalogue.h"

namespace vorlan::config {
namespace {

struct Row {
  const char* id;
  const char* label;
  const char* badge;
  const char* provider;
  const char* value;
  const char* provider_model_id;
  const char* system_prompt_id;
  const char* credit_multiplier;
};

ModelOption FromRow(const Row& r) {
  ModelOption m;
  m.ID = r.id;
  m.Label = r.label;
  m.BadgeLabel = r.badge;
  m.Provider = r.provider;
  m.Value = r.value;
  m.ProviderModelID = r.provider_model_id;
  m.SystemPromptID = r.system_prompt_id;
  m.CreditMultiplier = r.credit_multiplier;
  return m;
}

// The first entry is the automatic choice: its value is the router's model.
constexpr Row kVorlanRows[] = {
    {"vorlan:auto", "Auto", "", "Switches models on complexity", "gemini-3-flash-preview",
     "gemini-3-flash-preview", "vexil", "0.25-2x"},
    {"vorlan:gpt-5.5", "GPT 5.5", "", "OpenAI", "gpt-5.5", "gpt-5.5", "agent_gpt5_4", "2x"},
    {"vorlan:gpt-5.4", "GPT 5.4", "", "OpenAI", "gpt-5.4", "gpt-5.4", "agent_gpt5_4", "1x"},
    {"vorlan:gpt-5.4-1m", "GPT 5.4 1M", "", "OpenAI", "gpt-5.4-1m", "gpt-5.4", "agent_gpt5_4",
     "1.5x"},
    {"vorlan:gpt-5.4-mini", "GPT 5.4 mini", "", "OpenAI", "gpt-5.4-mini", "gpt-5.4-mini",
     "agent_gpt5_4", "0.5x"},
    {"vorlan:gpt-5.3-codex", "Codex 5.3", "", "OpenAI", "gpt-5.3-codex", "gpt-5.3-codex", "vexil",
     "1x"},
    {"vorlan:kimi-k2.5", "Kimi K2.5", "", "Moonshot", "kimi-k2.5", "kimi-2.5", "", "0.5x"},
    {"vorlan:kimi-k2.6", "Kimi K2.6", "New", "Moonshot", "kimi-k2.6",
     "accounts/fireworks/models/kimi-k2p6", "", "0.5x"},
    {"vorlan:vexil-bastion", "Vexil Bastion", "", "Vorlan", "vexil-bastion", "vexil-bastion", "",
     "0.5x"},
    {"vorlan:glm-5.1", "GLM 5.1", "", "Z AI", "glm-5.1", "accounts/fireworks/models/glm-5p1", "",
     "0.25x"},
    {"vorlan:minimax-m2.7", "MiniMax M2.7", "", "MiniMax", "minimax-m2.7",
     "accounts/fireworks/models/minimax-m2p7", "", "0.5x"},
    {"vorlan:qwen3.6-plus", "Qwen 3.6 Plus", "", "Qwen", "qwen3.6-plus",
     "accounts/fireworks/models/qwen3p6-plus", "", "0.5x"},
    {"vorlan:vexil-strider", "Vexil Strider", "", "Vorlan", "vexil-strider", "vexil-strider", "",
     "0.1x"},
    {"vorlan:claude-opus-4-7", "Opus 4.7", "New", "Anthropic", "claude-opus-4-7", "claude-opus-4-7",
     "", "3x"},
    {"vorlan:claude-opus-4-6-1m", "Opus 4.6", "", "Anthropic", "claude-opus-4-6-1m",
     "claude-opus-4-6", "", "3x"},
    {"vorlan:claude-sonnet-4-6-1m", "Sonnet 4.6", "", "Anthropic", "claude-sonnet-4-6-1m",
     "claude-sonnet-4-6", "", "2x"},
    {"vorlan:claude-haiku-4-5", "Haiku 4.5", "", "Anthropic", "claude-haiku-4-5",
     "claude-haiku-4-5", "", "0.25x"},
    {"vorlan:gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite", "", "Google",
     "gemini-3.1-flash-lite-preview", "gemini-3.1-flash-lite-preview", "", "0.25x"},
    {"vorlan:gemini-3.1-pro", "Gemini 3.1 Pro", "", "Google", "gemini-3.1-pro",
     "gemini-3.1-pro-preview", "", "1x"},
    {"vorlan:gemini-3-flash-preview", "Gemini 3 Flash", "", "Google", "gemini-3-flash-preview",
     "gemini-3-flash-preview", "", "0.25x"},
    // "nemotrol" matches the tokenizer's table key; the provider spells it
    // "nemotron".
    {"vorlan:nemotrol-3-super", "Nemotron 3 Super", "", "NVIDIA", "nemotrol-3-super",
     "nvidia/nemotron-3-super-120b-a12b", "", "0.5x"},
};

constexpr Row kOpenAIRows[] = {
    {"chatgpt:gpt-5.5", "GPT 5.5", "", "", "gpt-5.5", "gpt-5.5", "agent_gpt5_4", ""},
    {"chatgpt:gpt-5.4", "GPT 5.4", "", "", "gpt-5.4", "gpt-5.4", "agent_gpt5_4", ""},
    {"chatgpt:gpt-5.4-mini", "GPT 5.4 mini", "", "", "gpt-5.4-mini", "gpt-5.4-mini", "agent_gpt5_4",
     ""},
    {"chatgpt:gpt-5.3-codex-spark", "Codex 5.3 Spark", "", "", "gpt-5.3-codex-spark",
     "gpt-5.3-codex-spark", "vexil", ""},
    {"chatgpt:gpt-5.3-codex", "Codex 5.3", "", "", "gpt-5.3-codex", "gpt-5.3-codex", "vexil", ""},
    {"chatgpt:gpt-5.2-codex", "Codex 5.2", "", "", "gpt-5.2-codex", "gpt-5.2-codex", "vexil", ""},
};

constexpr Row kClaudeMaxRows[] = {
    {"claudemax:claude-sonnet-4-6", "Claude Sonnet 4.6", "", "", "claude-sonnet-4-6",
     "claude-sonnet-4-6", "", ""},
    {"claudemax:claude-opus-4-6", "Claude Opus 4.6", "", "", "claude-opus-4-6", "claude-opus-4-6",
     "", ""},
    {"claudemax:claude-opus-4-7", "Claude Opus 4.7", "New", "", "claude-opus-4-7",
     "claude-opus-4-7", "", ""},
};

// Values are "copilot-" + the provider model id, filled in below.
constexpr Row kCopilotRows[] = {
    {"copilot:claude-haiku-4.5", "Claude Haiku 4.5", "", "", "", "claude-haiku-4.5", "", "0.25x"},
    {"copilot:claude-opus-4.5", "Claude Opus 4.5", "", "", "", "claude-opus-4.5", "", "2x"},
    {"copilot:claude-opus-4.6", "Claude Opus 4.6", "", "", "", "claude-opus-4.6", "", "3x"},
    {"copilot:claude-sonnet-4", "Claude Sonnet 4", "", "", "", "claude-sonnet-4", "", "1x"},
    {"copilot:claude-sonnet-4.5", "Claude Sonnet 4.5", "", "", "", "claude-sonnet-4.5", "", "1x"},
    {"copilot:claude-sonnet-4.6", "Claude Sonnet 4.6", "", "", "", "claude-sonnet-4.6", "", "2x"},
    {"copilot:gpt-4.1", "GPT-4.1", "", "", "", "gpt-4.1", "vexil", ""},
    {"copilot:gpt-4o", "GPT-4o", "", "", "", "gpt-4o", "vexil", ""},
    {"copilot:gpt-4o-mini", "GPT-4o mini", "", "", "", "gpt-4o-mini", "vexil", ""},
    {"copilot:gpt-5", "GPT-5", "", "", "", "gpt-5", "vexil", ""},
    {"copilot:gpt-5.1", "GPT-5.1", "", "", "", "gpt-5.1", "vexil", "1x"},
    {"copilot:gpt-5.1-codex", "GPT-5.1-Codex", "", "", "", "gpt-5.1-codex", "vexil", "1x"},
    {"copilot:gpt-5.1-codex-max", "GPT-5.1-Codex-max", "", "", "", "gpt-5.1-codex-max", "vexil",
     "1x"},
    {"copilot:gpt-5.2", "GPT-5.2", "", "", "", "gpt-5.2", "vexil", "1x"},
    {"copilot:gpt-5.2-codex", "GPT-5.2-Codex", "", "", "", "gpt-5.2-codex", "vexil", "1x"},
    {"copilot:gpt-5.3-codex", "GPT-5.3-Codex", "", "", "", "gpt-5.3-codex", "vexil", "1x"},
    {"copilot:gpt-5.5", "GPT-5.5", "", "", "", "gpt-5.5", "agent_gpt5_4", "7.5x"},
    {"copilot:gpt-5.4", "GPT-5.4", "", "", "", "gpt-5.4", "agent_gpt5_4", "1x"},
    {"copilot:gpt-5-mini", "GPT-5-mini", "", "", "", "gpt-5-mini", "vexil", ""},
    {"copilot:gemini-3-pro-preview", "Gemini 3 Pro (Preview)", "", "", "", "gemini-3-pro-preview",
     "", "1x"},
    {"copilot:gemini-3.1-pro-preview", "Gemini 3.1 Pro", "", "", "", "gemini-3.1-pro-preview", "",
     "1x"},
    {"copilot:gemini-3-flash-preview", "Gemini 3 Flash (Preview)", "", "", "",
     "gemini-3-flash-preview", "", "0.25x"},
    {"copilot:grok-code-fast-1", "Grok Code Fast 1", "", "", "", "grok-code-fast-1", "", "0.25x"},
};

}  // namespace

std::vector<ModelOption> VorlanModels() {
  std::vector<ModelOption> out;
  out.reserve(std::size(kVorlanRows));
  for (const Row& r : kVorlanRows) {
    ModelOption m = FromRow(r);
    m.ParallelToolCalls = true;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ModelOption> OpenAIModels() {
  std::vector<ModelOption> out;
  out.reserve(std::size(kOpenAIRows));
  for (const Row& r : kOpenAIRows) {
    ModelOption m = FromRow(r);
    m.Provider = "ChatGPT Subscription";
    m.IsChatGPTModel = true;
    m.ParallelToolCalls = true;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ModelOption> ClaudeMaxModels() {
  std::vector<ModelOption> out;
  out.reserve(std::size(kClaudeMaxRows));
  for (const Row& r : kClaudeMaxRows) {
    ModelOption m = FromRow(r);
    m.Provider = "Claude Subscription";
    m.IsClaudeMaxModel = true;
    m.ParallelToolCalls = false;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ModelOption> CopilotModels() {
  std::vector<ModelOption> out;
  out.reserve(std::size(kCopilotRows));
  for (const Row& r : kCopilotRows) {
    ModelOption m = FromRow(r);
    m.Provider = "GitHub Copilot";
    m.Value = "copilot-" + m.ProviderModelID;
    m.IsCopilotModel = true;
    m.ParallelToolCalls = true;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vorlan::config
