// The per-skill switches of config.toml in the skills home:
//
//   [[skills.config]]
//   path = "/home/me/.vorlan/skills/review"
//   enabled = false
//
// read with toml++, or line by line when the file is not valid TOML.
#include "toml/tomlpp.h"

#include "base/file_io.h"
#include "base/gostr.h"
#include "skills/fs_util.h"
#include "skills/skills.h"
#include "toml/toml.h"

namespace vorlan::skills {
namespace {

constexpr size_t kMaxFallbackLine = 65536;

// Keeps one value per cleaned path, the last one given, so /a/ updates the entry for /a.
// EnabledFor cleans its arguments the same way, and the two must stay alike or switches stop
// matching.
void put(SkillEnablement& e, const std::string& path, bool enabled) {
  std::string key = base::PathClean(path);
  for (auto& [p, v] : e.byPath) {
    if (p == key) {
      v = enabled;
      return;
    }
  }
  e.byPath.emplace_back(std::move(key), enabled);
}

struct Entry {
  std::string path;
  // Empty when the key is absent, which LoadSkillEnablement must tell from an explicit false.
  std::optional<bool> enabled;
};

// The [[skills.config]] entries, or nullopt when the text is not TOML of
// that shape (a wrong-typed value counts as unreadable, as a typed decoder
// would fail on it).
std::optional<std::vector<Entry>> readToml(std::string_view text) {
  // Checked before the parse, so a text it refuses never reaches toml++.
  if (!toml::CheckNesting(text)) return std::nullopt;
  ::toml::table doc;
  try {
    doc = ::toml::parse(text, std::string_view("config.toml"));
  } catch (const ::toml::parse_error&) {
    return std::nullopt;
  }
  std::vector<Entry> out;
  const ::toml::node* skills = doc.get("skills");
  // A missing skills table or config key is valid and gives an empty list, whereas a value of the
  // wrong type gives nullopt.
  if (skills == nullptr) return out;
  const ::toml::table* skillsTable = skills->as_table();
  if (skillsTable == nullptr) return std::nullopt;
  const ::toml::node* config = skillsTable->get("config");
  if (config == nullptr) return out;
  const ::toml::array* list = config->as_array();
  if (list == nullptr) return std::nullopt;
  for (const ::toml::node& item : *list) {
    const ::toml::table* t = item.as_table();
    if (t == nullptr) return std::nullopt;
    Entry e;
    if (const ::toml::node* p = t->get("path")) {
      if (!p->is_string()) return std::nullopt;
      e.path = p->as_string()->get();
    }
    if (const ::toml::node* v = t->get("enabled")) {
      if (!v->is_boolean()) return std::nullopt;
      e.enabled = v->as_boolean()->get();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Looks for the listed path first and for the resolved one only when the first has no entry, so a
// switch on a link wins over one on its target. Without an entry the skill is enabled.
bool SkillEnablement::EnabledFor(std::string_view listed, std::string_view resolved) const {
  if (byPath.empty()) return true;
  for (std::string_view candidate : {listed, resolved}) {
    std::string key = base::PathClean(base::TrimSpace(candidate));
    for (const auto& [p, v] : byPath) {
      if (p == key) return v;
    }
  }
  return true;
}

// Collects a path and a boolean line by line and stores them when the next section header or the
// end of the text arrives. Returns nullopt when nothing was stored.
std::optional<SkillEnablement> ParseSkillConfigFallback(std::string_view data) {
  SkillEnablement e;
  bool open = false;
  std::string path;
  int enabled = -1;  // -1 while no value was seen
  auto store = [&] {
    if (!open) return;
    std::string p = base::TrimSpace(path);
    if (p.empty() || enabled < 0) return;
    put(e, p, enabled == 1);
    path.clear();
    enabled = -1;
  };
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    // A line over the limit ends the reading, not just that line; entries stored so far are kept.
    if (end - start > kMaxFallbackLine) break;
    std::string line = base::TrimSpace(data.substr(start, end - start));
    // Without a final newline end is the length of the text, so start passes it and the loop ends.
    start = end + 1;
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("[[skills.config]]")) {
      store();
      open = true;
      continue;
    }
    if (!open) continue;
    size_t eq = line.find('=');
    if (line.starts_with("path")) {
      if (eq == std::string::npos) continue;
      std::string value = base::TrimSpace(std::string_view(line).substr(eq + 1));
      // Takes the text between the outer quotes as it stands, without decoding escapes.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        path = value.substr(1, value.size() - 2);
      }
    } else if (line.starts_with("enabled")) {
      if (eq == std::string::npos) continue;
      std::string value = base::TrimSpace(std::string_view(line).substr(eq + 1));
      if (value == "true") enabled = 1;
      if (value == "false") enabled = 0;
    }
  }
  // No header follows the last section, so it is stored here.
  store();
  if (e.byPath.empty()) return std::nullopt;
  return e;
}

std::optional<SkillEnablement> LoadSkillEnablement() {
  std::string home = SkillsHome();
  if (home.empty()) return std::nullopt;
  auto data = base::ReadWholeFile(base::PathJoin({home, "config.toml"}));
  if (!data) return std::nullopt;
  auto entries = readToml(*data);
  // An empty list goes on to the line reader just as unreadable TOML does. Entries that lack a
  // path or a boolean are dropped, and if none is left the result is nullopt without trying the
  // line reader.
  if (entries && !entries->empty()) {
    SkillEnablement e;
    for (const Entry& entry : *entries) {
      std::string p = base::TrimSpace(entry.path);
      if (!p.empty() && entry.enabled) put(e, p, *entry.enabled);
    }
    if (e.byPath.empty()) return std::nullopt;
    return e;
  }
  return ParseSkillConfigFallback(*data);
}

}  // namespace vorlan::skills
