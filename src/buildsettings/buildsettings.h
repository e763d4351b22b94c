// Build settings: addresses and identifiers chosen when the program is built
// (CMake cache variables, see this folder's CMakeLists.txt), each readable and
// replaceable at run time so a test can point the token endpoint at a loopback
// server.
//
// Threads: every getter and setter may run on any thread at once; a getter
// returns a copy, so a concurrent Set never changes text a caller holds.
// Settings are process-wide: a test that sets one restores it (ScopedSetting).
#pragma once

#include <string>
#include <string_view>

#include "buildsettings/settings_values.h"

namespace vorlan::buildsettings {

enum class Setting {
  kOpenAIOAuthTokenURL,    // the provider's OAuth token endpoint (".../oauth/token")
  kOpenAIOAuthClientID,    // the provider's subscription app (28 characters)
  kOpenAIAuthClaimKey,     // the namespaced JWT claim holding account fields
  kCodexBaseURL,           // ChatGPT-subscription Codex base URL (".../backend-api/codex")
  kCopilotDefaultGateway,  // gateway for the Copilot proxy when none is given
  kFineTunedModelPrefix,   // tokenizer table key of fine-tuned models ("ft:gpt-5-")
  kAPIBaseURL,             // account service, when the user configuration names none
  kCodeHostingHost,        // the public code-hosting service skill sources name
};

// The run-time value: the last Set, else the built-in default.
std::string Get(Setting setting);
std::string_view Default(Setting setting);
void Set(Setting setting, std::string value);
// Back to the built-in default.
void Reset(Setting setting);

std::string OpenAIOAuthTokenURL();
std::string OpenAIOAuthClientID();
std::string OpenAIAuthClaimKey();
std::string CodexBaseURL();
std::string CopilotDefaultGateway();
std::string FineTunedModelPrefix();
std::string APIBaseURL();
std::string CodeHostingHost();

// Sets a value for the lifetime of the object, then puts the earlier run-time
// value back.
class ScopedSetting {
 public:
  ScopedSetting(Setting setting, std::string value);
  ~ScopedSetting();
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  Setting setting_;
  std::string previous_;
  bool had_override_;
};

}  // namespace vorlan::buildsettings
