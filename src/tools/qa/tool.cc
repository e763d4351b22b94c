/*
 * Implements the three finding tools over one in-memory list. A call enters at Exec, which takes
 * the mutex and passes the arguments to the record, update or summary method; these rely on that
 * lock and take none themselves. Recording builds a complete finding before appending it, while
 * updating changes the stored one field by field, and both then hand the live record to the
 * emitter, if one is set. The public getters and Reset take the same mutex on their own. The
 * helpers at the top read arguments, check values against the tables in qa.h and build the schemas
 * from those same tables.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/gostr.h"
#include "tools/definition.h"
#include "tools/qa/qa.h"

namespace vorlan::tools::qa {

namespace {

// Exact comparison, so "Bug" does not match "bug". N is deduced from the table, so a longer table
// needs no change here.
template <size_t N>
bool oneOf(const std::string_view (&values)[N], const std::string& v) {
  return std::find(std::begin(values), std::end(values), v) != std::end(values);
}

// Turns a value table into the "enum" list of a schema. Because oneOf checks against the same
// table, the values offered to the model and the values accepted stay equal.
template <size_t N>
Json enumOf(const std::string_view (&values)[N]) {
  Json out = Json::array();
  for (auto v : values) out.push_back(std::string(v));
  return out;
}

// Gives every table value a key up front, so a value that no finding has is reported as 0 instead
// of being absent.
template <size_t N>
std::map<std::string, int64_t> zeroCounts(const std::string_view (&values)[N]) {
  std::map<std::string, int64_t> out;
  for (auto v : values) out[std::string(v)] = 0;
  return out;
}

// Changes ASCII letters only and does not depend on the locale; bytes of multi-byte characters and
// signs such as the "_" in "wont_fix" pass through.
std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A required string argument: missing, not a string or empty each fail.
base::Result<std::string> requiredString(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return base::Fail("{} is required", name);
  if (!it->is_string()) return base::Fail("{} must be a string", name);
  std::string v = it->get<std::string>();
  if (v.empty()) return base::Fail("{} cannot be empty", name);
  return v;
}

// An optional string argument; missing or not a string reads as empty.
std::string optionalString(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Tests only for the key, not the type of its value. An explicit null for "steps" therefore counts
// as present and is refused by the array check, while a missing key is skipped.
const Json* present(const Json& args, const char* name) {
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// Names no position itself; parseSteps puts the index in front, giving for example "steps[1]:
// action is required".
const base::Error kActionRequired("action is required");

// Needs obj to be an object, which parseSteps checks first. The action must be a string but may be
// empty; a wrongly typed "expected" or "actual" reads as empty, and an "order" that is not a
// number leaves defaultOrder in place.
base::Result<FindingStep> parseStep(const Json& obj, int64_t defaultOrder) {
  FindingStep step;
  auto action = obj.find("action");
  if (action == obj.end() || !action->is_string()) return base::Fail(kActionRequired);
  step.Action = action->get<std::string>();
  step.Expected = optionalString(obj, "expected");
  step.Actual = optionalString(obj, "actual");
  step.Order = defaultOrder;
  if (auto order = obj.find("order"); order != obj.end()) {
    if (order->is_number_float()) {
      // Fractions are cut toward zero, so 2.9 becomes 2. The finite and range tests come before
      // the cast because converting a double that int64_t cannot hold is undefined; the limit of
      // 9.2e18 lies just inside the int64_t maximum of about 9.22e18. A value outside it keeps the
      // default order.
      const double d = std::trunc(order->get<double>());
      if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) step.Order = static_cast<int64_t>(d);
    } else if (order->is_number_integer()) {
      step.Order = order->get<int64_t>();
    }
  }
  return step;
}

// Parses a "steps" argument, handing each step to add as it is parsed (so
// an update keeps the steps before a failing element).
template <class Add>
base::Result<void> parseSteps(const Json& steps, int64_t base, Add add) {
  if (!steps.is_array()) return base::Fail("steps must be an array");
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].is_object()) return base::Fail("steps[{}] must be an object", i);
    // Default orders are 1-based and continue after base: with base 0 the first element gets 1,
    // with base 3 it gets 4. The index i counts every element, including those that bring their
    // own order.
    auto step = parseStep(steps[i], base + static_cast<int64_t>(i) + 1);
    if (!step) return base::Fail(base::Error::Wrapped(fmt::format("steps[{}]: {}", i, step.error().Message()), step.error()));
    add(std::move(*step));
  }
  return base::Ok();
}

// Only the wording differs between the record and update schemas. "order" is not offered here,
// though parseStep reads it when it is sent.
Json stepSchema(const char* action, const char* expected, const char* actual) {
  return Json{{"type", "object"},
              {"properties",
               {{"action", {{"type", "string"}, {"description", action}}},
                {"expected", {{"type", "string"}, {"description", expected}}},
                {"actual", {{"type", "string"}, {"description", actual}}}}},
              {"required", Json::array({"action"})}};
}

Json str(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

Json strEnum(Json values, const char* description) {
  return Json{{"type", "string"}, {"enum", std::move(values)}, {"description", description}};
}

// The values are spelled out by hand here, in the record description and in the error messages, so
// a change to a table in qa.h has to be carried over to each of them.
constexpr const char* kTypeDescription =
    "Kind of finding: bug (broken), regression (was working, now broken), observation (noteworthy but not "
    "broken), pass (verified working), question (unclear if intentional)";
constexpr const char* kSeverityDescription =
    "Severity: critical (crash/data loss), high (major feature broken), medium (partial breakage), low "
    "(cosmetic), info (informational/non-issue)";

constexpr const char* kRecordDescription =
    "Record a discovery made during the QA session.\n\n"
    "Use this immediately whenever you notice anything noteworthy: bugs, regressions, working behaviour, "
    "observations or ambiguities.\n\n"
    "Fields:\n"
    "- id: a unique identifier for the finding\n"
    "- type: bug (broken), regression (was working, now broken), observation (noteworthy but not broken), pass "
    "(verified working), question (unclear if intentional)\n"
    "- severity: critical (crash/data loss), high (major feature broken), medium (partial breakage), low "
    "(cosmetic), info (informational/non-issue)\n"
    "- title and description: what was found\n"
    "- category: the area affected\n"
    "- steps and evidence: optional; they can be added later with update_finding\n\n"
    "IMPORTANT: Record findings as you go — don't wait until the end. Record passes too, so the final report "
    "shows test coverage.";

constexpr const char* kUpdateDescription =
    "Update a previously recorded finding.\n\n"
    "Use it to:\n"
    "- mark a finding \"confirmed\" after verification\n"
    "- mark it \"fixed\" once a fix is verified\n"
    "- mark it \"wont_fix\" or \"by_design\" when the behaviour is intentional\n"
    "- reclassify a \"question\" as a \"bug\" or \"observation\"\n"
    "- update the severity\n"
    "- append reproduction steps\n"
    "- append evidence\n\n"
    "All fields except id are optional. Provide only the fields you want to change or add.";

constexpr const char* kSummaryDescription =
    "Get a complete summary of all findings from this QA session.\n\n"
    "Call this at the end of testing and base your final QA report on its output.";

}  // namespace

base::OrderedJson FindingStep::ToJson() const {
  base::OrderedJson j;
  j["order"] = Order;
  j["action"] = Action;
  j["expected"] = Expected;
  j["actual"] = Actual;
  return j;
}

// Writes every field even when it is empty, unlike findingsSummary, which leaves empty ones out.
// "steps" is set to an array before the loop so that a finding without steps still shows an empty
// list.
base::OrderedJson Finding::ToJson() const {
  base::OrderedJson j;
  j["id"] = ID;
  j["type"] = Type;
  j["title"] = Title;
  j["description"] = Description;
  j["severity"] = Severity;
  j["status"] = Status;
  j["category"] = Category;
  j["steps"] = base::OrderedJson::array();
  for (const auto& s : Steps) j["steps"].push_back(s.ToJson());
  j["evidence"] = Evidence;
  j["found_at"] = base::FormatRFC3339Nano(FoundAt);
  j["order"] = Order;
  return j;
}

// The list is created here and Reset replaces it with another new one, so the other methods can
// use list_ straight away.
Tool::Tool(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::RealClock()), list_(std::make_shared<FindingList>()) {}

std::vector<ToolDefinition> Tool::Definitions() {
  Json recordProps = {
      {"id", str("Unique identifier for this finding (e.g., 'signup-crash', 'login-works')")},
      {"type", strEnum(enumOf(kFindingTypes), kTypeDescription)},
      {"title", str("Short descriptive title")},
      {"description", str("Detailed description of what was found")},
      {"severity", strEnum(enumOf(kFindingSeverities), kSeverityDescription)},
      {"category", str("Area affected: ui, api, auth, navigation, data, performance, etc.")},
      {"steps",
       {{"type", "array"},
        {"description", "Steps to reproduce or verify the finding"},
        {"items", stepSchema("What action was performed", "What was expected to happen", "What actually happened")}}},
      {"evidence",
       {{"type", "array"},
        {"description", "Supporting evidence: error messages, console output, HTTP responses"},
        {"items", {{"type", "string"}}}}},
  };
  Json updateProps = {
      {"id", str("ID of the finding to update")},
      {"status", strEnum(enumOf(kFindingStatuses), "New status for the finding")},
      {"type", strEnum(enumOf(kFindingTypes), "Reclassify the finding type (only if reassessing)")},
      {"severity", strEnum(enumOf(kFindingSeverities), "Updated severity (only if reassessing)")},
      {"title", str("Updated title (only if refining)")},
      {"description", str("Updated description (only if adding detail)")},
      {"category", str("Updated category")},
      {"steps",
       {{"type", "array"},
        {"description", "Reproduction/verification steps to append"},
        {"items", stepSchema("What action to perform", "Expected result", "Actual result observed")}}},
      {"evidence",
       {{"type", "array"},
        {"description", "Evidence items to append (error messages, log lines, HTTP responses, etc.)"},
        {"items", {{"type", "string"}}}}},
  };
  // The second argument of ObjectSchema holds the required keys, and the last argument of
  // DefineTool is the strict flag, set only for the summary. recordFinding checks its five
  // required keys again, so a call that ignores the schema is still refused.
  return {
      DefineTool("record_finding", kRecordDescription,
                 ObjectSchema(std::move(recordProps), Json::array({"id", "type", "title", "description", "severity"})),
                 false),
      DefineTool("update_finding", kUpdateDescription, ObjectSchema(std::move(updateProps), Json::array({"id"})),
                 false),
      DefineTool("get_findings_summary", kSummaryDescription, ObjectSchema(Json::object(), Json::array()), true),
  };
}

// These names must match the ones in Definitions and in the dispatch of Exec. No state is read, so
// no lock is taken.
bool Tool::Has(const std::string& name) {
  return name == "record_finding" || name == "update_finding" || name == "get_findings_summary";
}

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// The lock covers the whole call, including the emitter and the building of the reply, so no other
// call sees a half-finished update. The mutex is not recursive: the methods called from here must
// not use the locking getters.
base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  // Anything but an object, such as null or an array, is treated as no arguments. A summary then
  // still works, and a record or update fails with "id is required".
  if (!args.is_object()) args = Json::object();
  std::lock_guard lock(mu_);
  if (name == "record_finding") return recordFinding(args);
  if (name == "update_finding") return updateFinding(args);
  if (name == "get_findings_summary") return findingsSummary();
  return base::Fail("unknown tool");
}

// Linear search; recordFinding refuses duplicate ids, so at most one finding is expected to match.
// The pointer leads into the vector and is good only while the mutex is held and nothing is
// appended, since push_back may move the elements.
Finding* Tool::find(const std::string& id) {
  for (auto& f : list_->Items) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

// Checks run in a fixed order and the first failure is the one reported; the duplicate check comes
// right after the id, so a known id is refused before its other fields are looked at. Everything
// is gathered in locals and in f, so a refusal at any point leaves the list untouched.
base::Result<Json> Tool::recordFinding(const Json& args) {
  auto id = requiredString(args, "id");
  if (!id) return base::Fail(id.error());
  if (find(*id)) return base::Fail("finding with id {} already exists", base::GoQuote(*id));
  auto type = requiredString(args, "type");
  if (!type) return base::Fail(type.error());
  if (!oneOf(kFindingTypes, *type)) {
    return base::Fail("invalid type: {} (must be bug, regression, observation, pass, or question)", *type);
  }
  auto title = requiredString(args, "title");
  if (!title) return base::Fail(title.error());
  auto description = requiredString(args, "description");
  if (!description) return base::Fail(description.error());
  auto severity = requiredString(args, "severity");
  if (!severity) return base::Fail(severity.error());
  if (!oneOf(kFindingSeverities, *severity)) {
    return base::Fail("invalid severity: {} (must be critical, high, medium, low, or info)", *severity);
  }
  std::string category = optionalString(args, "category");
  if (category.empty()) category = "general";

  Finding f;
  if (const Json* steps = present(args, "steps")) {
    // Base 0 numbers the steps from 1. They stay in the order they were given, even when they
    // carry their own "order"; sorting happens only in updateFinding.
    auto parsed = parseSteps(*steps, 0, [&](FindingStep s) { f.Steps.push_back(std::move(s)); });
    if (!parsed) return base::Fail(parsed.error());
  }
  if (const Json* evidence = present(args, "evidence")) {
    if (!evidence->is_array()) return base::Fail("evidence must be an array");
    for (const auto& e : *evidence) {
      // Elements that are not strings are dropped without an error, while empty strings are kept:
      // [3, ""] stores one empty item.
      if (e.is_string()) f.Evidence.push_back(e.get<std::string>());
    }
  }
  f.ID = *id;
  f.Type = *type;
  f.Title = *title;
  f.Description = *description;
  f.Severity = *severity;
  f.Status = "open";
  f.Category = std::move(category);
  f.FoundAt = clock_->Now();
  // Findings are only appended, never removed one by one, so size plus one gives 1, 2, 3 without
  // gaps. Numbering starts again at 1 after Reset.
  f.Order = static_cast<int64_t>(list_->Items.size()) + 1;
  list_->Items.push_back(std::move(f));
  // Taken after push_back, because f has been moved from and the emitter is to get the element in
  // the list. The reply below reads rec after the emitter has run, so a title it changed shows up
  // in the message.
  Finding& rec = list_->Items.back();
  if (emitter_) emitter_->EmitFindingRecorded(rec);
  const int64_t total = static_cast<int64_t>(list_->Items.size());
  return Json{{"success", true},
              {"finding_id", rec.ID},
              {"message", fmt::format("Finding recorded: [{}/{}] {}. Total findings: {}.", upper(rec.Type),
                                      upper(rec.Severity), rec.Title, total)},
              {"total_findings", total}};
}

// Stores each field as soon as its own check passes, with no rollback. With status "fixed" and
// type "defect" the status is changed, then the call fails on the type and the emitter is not
// told. An empty or non-string text field means "leave as it is", so no text field can be cleared
// this way. The id only selects the finding and cannot be changed.
base::Result<Json> Tool::updateFinding(const Json& args) {
  auto id = requiredString(args, "id");
  if (!id) return base::Fail(id.error());
  Finding* f = find(*id);
  if (!f) return base::Fail("finding with id {} not found", base::GoQuote(*id));
  if (auto status = optionalString(args, "status"); !status.empty()) {
    if (!oneOf(kFindingStatuses, status)) {
      return base::Fail("invalid status: {} (must be open, confirmed, fixed, wont_fix, or by_design)", status);
    }
    f->Status = status;
  }
  if (auto type = optionalString(args, "type"); !type.empty()) {
    if (!oneOf(kFindingTypes, type)) {
      return base::Fail("invalid type: {} (must be bug, regression, observation, pass, or question)", type);
    }
    f->Type = type;
  }
  if (auto severity = optionalString(args, "severity"); !severity.empty()) {
    if (!oneOf(kFindingSeverities, severity)) return base::Fail("invalid severity: {}", severity);
    f->Severity = severity;
  }
  if (auto v = optionalString(args, "title"); !v.empty()) f->Title = v;
  if (auto v = optionalString(args, "description"); !v.empty()) f->Description = v;
  if (auto v = optionalString(args, "category"); !v.empty()) f->Category = v;
  if (const Json* steps = present(args, "steps")) {
    // Appended steps are numbered on from the count already held: with three stored, the next two
    // default to 4 and 5. It is the count that matters, not the highest order in use.
    const int64_t before = static_cast<int64_t>(f->Steps.size());
    auto parsed = parseSteps(*steps, before, [&](FindingStep s) { f->Steps.push_back(std::move(s)); });
    if (!parsed) return base::Fail(parsed.error());
    // Places steps that came with an explicit order among the older ones. The sort must be stable
    // so that equal orders keep their arrival order: a new step 2 lands behind the existing step
    // 2.
    std::stable_sort(f->Steps.begin(), f->Steps.end(),
                     [](const FindingStep& a, const FindingStep& b) { return a.Order < b.Order; });
  }
  if (const Json* evidence = present(args, "evidence")) {
    if (!evidence->is_array()) return base::Fail("evidence must be an array");
    for (const auto& e : *evidence) {
      // Unlike recordFinding, this also drops empty and blank strings. Trimming serves only the
      // test; the text is stored with its spaces.
      if (e.is_string() && !base::TrimSpace(e.get<std::string>()).empty()) f->Evidence.push_back(e.get<std::string>());
    }
  }
  // Reached whenever all checks pass, so an update that carries nothing but an id is reported too.
  if (emitter_) emitter_->EmitFindingUpdated(*f);
  return Json{{"success", true},
              {"finding_id", f->ID},
              {"status", f->Status},
              {"message", fmt::format("Finding {} updated.", f->ID)}};
}

// Expects the caller to hold the mutex. An empty list gives a shorter reply with a message and
// without the two count objects, so a reader must not rely on "by_severity" or "by_type" being
// there.
Json Tool::findingsSummary() const {
  const auto& items = list_->Items;
  if (items.empty()) {
    return Json{{"total_findings", 0},
                {"message", "No findings recorded. QA session is clean."},
                {"findings", Json::array()}};
  }
  auto bySeverity = zeroCounts(kFindingSeverities);
  auto byType = zeroCounts(kFindingTypes);
  Json findings = Json::array();
  for (const auto& f : items) {
    ++bySeverity[f.Severity];
    ++byType[f.Type];
    Json m = {{"id", f.ID},         {"type", f.Type},         {"title", f.Title},
              {"severity", f.Severity}, {"status", f.Status}, {"category", f.Category}};
    // Empty description, steps, evidence, "expected" and "actual" are left out to keep the reply
    // short. The time and the finding's own order are not part of the summary.
    if (!f.Description.empty()) m["description"] = f.Description;
    if (!f.Steps.empty()) {
      Json steps = Json::array();
      for (const auto& s : f.Steps) {
        Json sj = {{"order", s.Order}, {"action", s.Action}};
        if (!s.Expected.empty()) sj["expected"] = s.Expected;
        if (!s.Actual.empty()) sj["actual"] = s.Actual;
        steps.push_back(std::move(sj));
      }
      m["steps"] = std::move(steps);
    }
    if (!f.Evidence.empty()) m["evidence"] = f.Evidence;
    findings.push_back(std::move(m));
  }
  return Json{{"total_findings", static_cast<int64_t>(items.size())},
              {"by_severity", bySeverity},
              {"by_type", byType},
              {"findings", std::move(findings)}};
}

void Tool::SetEventEmitter(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard lock(mu_);
  emitter_ = std::move(emitter);
}

// The copy is made before the lock is released and holds its own findings, so the caller can read
// it while other calls go on.
FindingList Tool::GetList() const {
  std::lock_guard lock(mu_);
  return *list_;
}

int64_t Tool::GetFindingCount() const {
  std::lock_guard lock(mu_);
  return list_ ? static_cast<int64_t>(list_->Items.size()) : 0;
}

// Counted afresh from the list on each call, so a severity changed by an update moves to its new
// key without any counter to maintain.
std::map<std::string, int64_t> Tool::GetFindingCountBySeverity() const {
  std::lock_guard lock(mu_);
  auto out = zeroCounts(kFindingSeverities);
  for (const auto& f : list_->Items) ++out[f.Severity];
  return out;
}

std::map<std::string, int64_t> Tool::GetFindingCountByType() const {
  std::lock_guard lock(mu_);
  auto out = zeroCounts(kFindingTypes);
  for (const auto& f : list_->Items) ++out[f.Type];
  return out;
}

// Affects only the list: the clock and the emitter stay, and ids used before can be recorded
// again.
void Tool::Reset() {
  std::lock_guard lock(mu_);
  list_ = std::make_shared<FindingList>();
}

}  // namespace vorlan::tools::qa
