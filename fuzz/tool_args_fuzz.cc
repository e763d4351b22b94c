// A tool call's argument text: parsed as the engine parses it, then decoded
// into a record with every kind of field the tools use.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tools/args.h"

namespace {

using vorlan::tools::Arg;
using vorlan::tools::Json;

// Nested record of FuzzArgs, used there both as a list element and behind a pointer, so decoding
// has to descend one level.
struct InnerArgs {
  std::string name;
  std::optional<int64_t> count;
  // Must stay below the fields it points to: a static member's initializer sees only members
  // already declared in the class.
  static constexpr auto kArgFields =
      std::make_tuple(Arg("name", &InnerArgs::name), Arg("count,optional", &InnerArgs::count));
};

struct FuzzArgs {
  std::string path;
  bool flag = false;
  int32_t small = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::vector<std::string> items;
  std::vector<InnerArgs> inner;
  std::unique_ptr<InnerArgs> one;
  Json any;
  std::map<std::string, Json> extra;
  // A field missing from this tuple is not listed for the decoder. Only "path" here and "name" in
  // InnerArgs lack the optional mark.
  static constexpr auto kArgFields = std::make_tuple(
      Arg("path", &FuzzArgs::path), Arg("flag,optional", &FuzzArgs::flag), Arg("small,optional", &FuzzArgs::small),
      Arg("big,optional", &FuzzArgs::big), Arg("ratio,optional", &FuzzArgs::ratio),
      Arg("items,optional", &FuzzArgs::items), Arg("inner,optional", &FuzzArgs::inner),
      Arg("one,optional", &FuzzArgs::one), Arg("any,optional", &FuzzArgs::any),
      Arg("extra,optional", &FuzzArgs::extra));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  auto args = tools::ParseArguments(fuzz::Text(data, size));
  if (!args) return 0;
  // Built afresh for each input, so no field carries over. A failed decode doesn't stop the two
  // single-key reads, which look up "path" and "flag" again directly in the parsed arguments.
  FuzzArgs record;
  (void)tools::UnmarshalArgs(*args, &record);
  (void)tools::GetStringArg(*args, "path", true);
  (void)tools::GetBoolArg(*args, "flag", false);
  return 0;
}
