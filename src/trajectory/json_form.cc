#include "trajectory/json_form.h"

#include <google/protobuf/util/json_util.h>

namespace vorlan::trajectory {

namespace {

// Protobuf's printer picks its own indent (one space per level in the
// versions we build with). JSON strings hold no raw newline, so each line's
// leading spaces are its depth times the printer's unit.
std::string reindentTwoSpaces(std::string_view text) {
  size_t unit = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos && unit == 0; nl = text.find('\n', nl + 1)) {
    size_t n = 0;
    while (nl + 1 + n < text.size() && text[nl + 1 + n] == ' ') ++n;
    unit = n;
  }
  if (unit == 0) unit = 1;
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    size_t depth = line.find_first_not_of(' ');
    if (depth == std::string_view::npos) depth = line.size();
    out.append(depth / unit * 2, ' ');
    out.append(line.substr(depth));
    out += '\n';
    i = end + 1;
  }
  return out;
}

}  // namespace

base::Result<std::string> marshalTrajectoryJSON(const trajectorypb::ATIFTrajectory& doc) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = false;
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(doc, &text, options);
  if (!status.ok()) return base::Fail(base::Error(std::string(status.message())));
  return reindentTwoSpaces(text);
}

}  // namespace vorlan::trajectory
