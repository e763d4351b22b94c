// The TOML configuration files: the user's config.toml and a repository's
// settings file.
#include "config/toml_codec.h"
#include "fuzz/fuzz_input.h"
#include "repoconfig/repoconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const std::string_view text = fuzz::Text(data, size);
  config::VorlanCliConfig props;
  if (config::DecodeTOML(text, "config.toml", props)) (void)config::EncodeTOML(props);
  if (auto file = repoconfig::DecodeFile(text, "fuzz.toml", "/repo")) (void)repoconfig::EncodeProperties(*file);
  return 0;
}
