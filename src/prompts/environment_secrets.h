// The environment-generation prompt with its inputs as variables. The user's
// secrets text may hold values; only their names ever reach the text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::prompts::environmentAutoGenerate {

// The names in a secrets text, one per line in first-seen order: lines are
// trimmed, blank and "#" lines skipped, a leading "export " dropped; the name
// is the text before the first "=" (trimmed), or the whole line without one.
// Blank names, repeats and names that are not variable names (a letter or
// "_", then letters, digits, "_", "." or "-") are dropped, so a line such as
// "KEY: value" cannot carry its value into the text.
std::string SecretNames(std::string_view secrets);

// RenderMap with a given "secrets" reduced to its names before the merge; a
// "secrets" that is not text renders as none.
base::Result<std::string> RenderWithSecretNames(const base::OrderedJson* vars);

}  // namespace vorlan::prompts::environmentAutoGenerate
