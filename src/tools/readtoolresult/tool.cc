/*
 * Serves further pages of a stored tool result to the model. Exec checks the arguments, asks the
 * page provider given at construction for the text at that call ID and offset, and wraps the text
 * with its position. While more remains, the answer names the next offset, so repeating the call
 * with that value walks forward through the result. The tool keeps no reading position between
 * calls.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/gostr.h"
#include "tools/definition.h"
#include "tools/readtoolresult/readtoolresult.h"

namespace vorlan::tools::readtoolresult {
namespace {

constexpr const char* kName = "read_tool_result";

// Go's %q for the texts the model reads back.
std::string quoted(const std::string& s) { return base::GoQuote(s); }

// An integer as is, a float cut toward zero, a decimal text; negative is 0.
base::Result<int64_t> offsetArg(const Json& args) {
  auto it = args.find("offset");
  if (it == args.end()) return base::Fail("offset is required");
  int64_t v = 0;
  if (it->is_number_integer()) {
    // A value above the int64 maximum is held at that maximum. Converted directly it would wrap to
    // a negative number, which the final return turns into 0, and reading would restart at the
    // beginning.
    v = it->is_number_unsigned() &&
                it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
            ? std::numeric_limits<int64_t>::max()
            : it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return base::Fail("offset must be an integer");
    // Casting a double outside the int64 range is undefined, so both limits sit slightly inside
    // 2^63, about 9.223e18. An offset of 3.9 is already 3 here, and 1e19 gives the maximum.
    if (d >= 9.2e18) {
      v = std::numeric_limits<int64_t>::max();
    } else if (d <= -9.2e18) {
      v = 0;
    } else {
      v = static_cast<int64_t>(d);
    }
  } else if (it->is_string()) {
    std::string s = it->get<std::string>();
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    // from_chars accepts no leading plus sign, hence the skip above. It can stop early, so "12a"
    // fails on p != e, while a number too large for int64 fails through ec.
    if (b == e || ec != std::errc() || p != e) return base::Fail("offset must be an integer");
  } else {
    return base::Fail("offset is required");
  }
  return v < 0 ? 0 : v;
}

}  // namespace

Tool::Tool(PageProvider getPage, int64_t maxChars)
    : getPage_(std::move(getPage)), maxChars_(maxChars) {}

std::shared_ptr<Tool> New(PageProvider getPage, int64_t maxChars) {
  return std::make_shared<Tool>(std::move(getPage), maxChars);
}

std::vector<ToolDefinition> Tool::Definitions() {
  Json params = {
      {"type", "object"},
      {"properties",
       {{"call_id",
         {{"type", "string"}, {"description", "The tool call ID from the truncation notice."}}},
        {"offset",
         {{"type", "integer"},
          {"description",
           "The character offset to start reading from, as indicated in the truncation "
           "notice."}}}}},
      {"required", Json::array({"call_id", "offset"})}};
  return {DefineTool(
      kName,
      "Read more of a tool result that was cut. When a tool result is longer than the token limit, "
      "only its beginning is shown, followed by a notice naming the tool call ID and the offset "
      "where the output was cut. Call this tool with that call_id and offset to get the next page "
      "of the full result.",
      std::move(params), false)};
}

bool Tool::Has(const std::string& name) { return name == kName; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name != kName) return base::Fail("unknown tool: {}", name);
  if (!args.is_object()) args = Json::object();
  auto id = args.find("call_id");
  if (id == args.end() || !id->is_string() || id->get<std::string>().empty()) {
    return base::Fail("call_id is required");
  }
  const std::string callID = id->get<std::string>();
  auto offset = offsetArg(args);
  if (!offset) return std::unexpected(offset.error());

  Page page = getPage_ ? getPage_(callID, *offset, maxChars_) : Page{};
  // A missing page is an ordinary result with an error text, not a failed call.
  if (!page.found) {
    return Json{
        {"error",
         fmt::format(
             "No stored result found for call_id {}. Results are only stored when truncated.",
             quoted(callID))}};
  }
  // Computed before page.text is moved into the answer, since a moved-from string has no
  // dependable size.
  const int64_t end = *offset + static_cast<int64_t>(page.text.size());
  Json out = {{"content", std::move(page.text)},
              {"offset", *offset},
              {"end_offset", end},
              {"total_length", page.total}};
  // With offset 100, a text of size 50 and a total of 400, end is 150 and next_offset is 150. Once
  // end reaches the total, these three fields are left out.
  if (end < page.total) {
    out["has_more"] = true;
    out["next_offset"] = end;
    out["notice"] = fmt::format(
        "[More content available. Use read_tool_result with call_id {} and offset {} to continue "
        "reading.]",
        quoted(callID), end);
  }
  return out;
}

}  // namespace vorlan::tools::readtoolresult
