// The TOML configuration files: the user's config.toml (read, and edited in
// place as a save does) and a repository's settings file.
#include "config/toml_codec.h"
#include "fuzz/fuzz_input.h"
#include "repoconfig/repoconfig.h"
#include "toml/edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const std::string_view text = fuzz::Text(data, size);
  config::VorlanCliConfig props;
  if (config::DecodeTOML(text, "config.toml", props)) (void)config::EncodeTOML(props);
  (void)toml::EditText(text, {{toml::Edit::Kind::kSet, {"config", "mode"}, toml::Value::String("plan")},
                              {toml::Edit::Kind::kSet, {"new", "key"}, toml::Value::Integer(1)},
                              {toml::Edit::Kind::kRemove, {"inference"}, toml::Value::Table()}});
  if (auto file = repoconfig::DecodeFile(text, "fuzz.toml", "/repo")) (void)repoconfig::EncodeProperties(*file);
  return 0;
}
