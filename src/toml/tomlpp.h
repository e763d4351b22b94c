// toml++ as our TOML decoders include it (header-only, in their .cc files
// alone): with the library's internal checks neither aborting nor assumed.
//
// toml++ 3.3 asserts some facts about its input that hostile text breaks
// ("[;]" reaches parse_key with a character that starts no key). With
// assertions on, that aborts the process; under NDEBUG with clang the check
// becomes __builtin_assume, and a false assumption is undefined behaviour.
// The code after each check already fails such input with a parse error, so
// the checks are made no-ops in every build.
#pragma once

#include <toml++/impl/preprocessor.h>

#undef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#undef TOML_ASSUME
#define TOML_ASSUME(...) static_assert(true)

#include <toml++/toml.h>
