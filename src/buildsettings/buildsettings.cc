/*
 * Resolves each setting to its run-time override or, without one, to the built-in default.
 * Overrides live in one process-wide table indexed by the enumerator's value, and Get, Set, Reset
 * and ScopedSetting lock its mutex for each access. The named getters all go through Get, so an
 * override reaches them at once.
 */
#include "buildsettings/buildsettings.h"

#include <array>
#include <mutex>
#include <optional>

namespace vorlan::buildsettings {
namespace {

// Has to match the number of Setting enumerators, which index the array directly: a ninth would
// have index 8, past the end.
constexpr std::size_t kCount = 8;

struct Overrides {
  std::mutex mu;
  std::array<std::optional<std::string>, kCount> values;  // guarded by mu
};

Overrides& State() {
  static Overrides* state = new Overrides;  // never destroyed: read at exit too
  return *state;
}

std::size_t Index(Setting s) { return static_cast<std::size_t>(s); }

}  // namespace

std::string_view Default(Setting setting) {
  switch (setting) {
    case Setting::kOpenAIOAuthTokenURL:
      return defaults::kOpenAIOAuthTokenURL;
    case Setting::kOpenAIOAuthClientID:
      return defaults::kOpenAIOAuthClientID;
    case Setting::kOpenAIAuthClaimKey:
      return defaults::kOpenAIAuthClaimKey;
    case Setting::kCodexBaseURL:
      return defaults::kCodexBaseURL;
    case Setting::kCopilotDefaultGateway:
      return defaults::kCopilotDefaultGateway;
    case Setting::kFineTunedModelPrefix:
      return defaults::kFineTunedModelPrefix;
    case Setting::kAPIBaseURL:
      return defaults::kAPIBaseURL;
    case Setting::kCodeHostingHost:
      return defaults::kCodeHostingHost;
  }
  // Reached only by a value that is not one of the enumerators.
  return {};
}

std::string Get(Setting setting) {
  auto& st = State();
  std::lock_guard lock(st.mu);
  const auto& v = st.values[Index(setting)];
  // An override set to an empty string still counts, because presence is tested, not content.
  return v ? *v : std::string(Default(setting));
}

void Set(Setting setting, std::string value) {
  auto& st = State();
  std::lock_guard lock(st.mu);
  st.values[Index(setting)] = std::move(value);
}

void Reset(Setting setting) {
  auto& st = State();
  std::lock_guard lock(st.mu);
  st.values[Index(setting)].reset();
}

std::string OpenAIOAuthTokenURL() { return Get(Setting::kOpenAIOAuthTokenURL); }
std::string OpenAIOAuthClientID() { return Get(Setting::kOpenAIOAuthClientID); }
std::string OpenAIAuthClaimKey() { return Get(Setting::kOpenAIAuthClaimKey); }
std::string CodexBaseURL() { return Get(Setting::kCodexBaseURL); }
std::string CopilotDefaultGateway() { return Get(Setting::kCopilotDefaultGateway); }
std::string FineTunedModelPrefix() { return Get(Setting::kFineTunedModelPrefix); }
std::string APIBaseURL() { return Get(Setting::kAPIBaseURL); }
std::string CodeHostingHost() { return Get(Setting::kCodeHostingHost); }

ScopedSetting::ScopedSetting(Setting setting, std::string value) : setting_(setting) {
  auto& st = State();
  std::lock_guard lock(st.mu);
  // The old value is saved and the new one stored under one lock, so no other thread's Set can
  // fall between them.
  auto& slot = st.values[Index(setting)];
  had_override_ = slot.has_value();
  if (slot) previous_ = *slot;
  slot = std::move(value);
}

ScopedSetting::~ScopedSetting() {
  auto& st = State();
  std::lock_guard lock(st.mu);
  auto& slot = st.values[Index(setting_)];
  // Nested scopes must end in reverse order, since each puts back what it found.
  if (had_override_) {
    slot = previous_;
  } else {
    slot.reset();
  }
}

}  // namespace vorlan::buildsettings
