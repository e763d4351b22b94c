/*
 * Chooses the answer to a dialog a page opened and words what was done. AnswerDialog turns the
 * event's params into the answer to send and a JSON report; DescribeDialog later makes one
 * sentence of that report, so the two must agree on its member names.
 */
#include "browseruse/dialogs.h"

#include <fmt/format.h>

#include "base/gostr.h"
#include "base/utf8.h"

namespace vorlan::browseruse {

std::string CapPageText(std::string_view text) {
  std::string out(base::TruncateUTF8(text, kPageTextCap));
  // The dots come on top of the cap, so a cut text can be up to three bytes longer than
  // kPageTextCap.
  if (out.size() < text.size()) out += "...";
  return out;
}

DialogAnswer AnswerDialog(const base::Json& params, std::string_view evaluateTool) {
  const std::string type = params.is_object() ? params.value("type", "alert") : "alert";
  const std::string message = params.is_object() ? params.value("message", "") : "";
  // Holds for alert, beforeunload and unknown types; only confirm and prompt are dismissed, and
  // only they get a hint on answering otherwise.
  bool accept = true;
  std::string effect = "closed with OK";
  std::string otherwise;
  if (type == "confirm") {
    accept = false;
    effect = "confirm() returned false (Cancel)";
    otherwise = fmt::format("to confirm instead, run {} with window.confirm = () => true and repeat the action",
                            evaluateTool);
  } else if (type == "prompt") {
    accept = false;
    effect = "prompt() returned null (Cancel)";
    otherwise = fmt::format(
        "to answer it, run {} with window.prompt = () => \"your answer\" and repeat the action", evaluateTool);
  } else if (type == "beforeunload") {
    effect = "the page was left as asked";
  }
  DialogAnswer out;
  out.params = base::Json{{"accept", accept}};
  out.report = base::Json{{"type", type},
                          {"message", CapPageText(message)},
                          {"action", accept ? "accepted" : "dismissed"},
                          {"effect", effect}};
  if (!otherwise.empty()) out.report["otherwise"] = otherwise;
  return out;
}

std::string DescribeDialog(const base::Json& report) {
  const std::string type = report.value("type", "");
  // Gives "an alert" but "a confirm".
  const char* article = !type.empty() && std::string_view("aeiou").find(type[0]) != std::string_view::npos ? "an" : "a";
  std::string out = fmt::format("the page opened {} {} dialog {}, which was {} ({})", article, type,
                                base::GoQuote(report.value("message", "")), report.value("action", ""),
                                report.value("effect", ""));
  // The hint is in the report only after a dismissal, so an accepted dialog's sentence ends at the
  // bracket.
  if (std::string otherwise = report.value("otherwise", ""); !otherwise.empty()) out += "; " + otherwise;
  return out;
}

}  // namespace vorlan::browseruse
