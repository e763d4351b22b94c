/*
 * Turns package descriptions into specs and keeps them in a table searchable by name, command and
 * language. Loading walks the folders of a registry checkout, parses each package.yaml, keeps the
 * language servers among them and hands the result to Replace, which exchanges the whole table at
 * once. A bad description costs only its own package, and a load that finds nothing leaves the
 * current table as it was. Lookups take a shared lock and return shared pointers, so a spec stays
 * valid for its holder after the table is replaced.
 */
#include "lsp/mason/registry.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/file_io.h"
#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::lsp::mason {

namespace fs = std::filesystem;

namespace {

// A package.yaml larger than this is not a package description.
constexpr std::uintmax_t kMaxPackageYAML = 1 << 20;

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. The pattern must not be empty, or the loop would not end. With version
// 1.2, "tool-{{version}}.gz" becomes "tool-1.2.gz"; with no version the placeholder simply
// vanishes.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The validity test comes first because yaml-cpp throws when the type of a missing key's node is
// asked for. Numbers and booleans come back as written, unlike in IsTextScalar.
std::string ScalarText(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return "";
  return node.Scalar();
}

// Anything but a sequence gives an empty list, and items that are not scalars are skipped without
// failing the package.
std::vector<std::string> TextList(const YAML::Node& node) {
  std::vector<std::string> out;
  if (!node || !node.IsSequence()) return out;
  for (const auto& item : node) {
    if (item.IsScalar()) out.push_back(item.Scalar());
  }
  return out;
}

bool HasLSPCategory(const std::vector<std::string>& categories) {
  return std::any_of(categories.begin(), categories.end(),
                     [](const std::string& c) { return base::ToLowerASCII(base::TrimSpace(c)) == "lsp"; });
}

// A plain scalar that YAML would resolve to a number, a boolean or null is
// not a text (the registry's own tooling reads it as such).
bool IsTextScalar(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return false;
  if (node.Tag() == "!") return true;  // quoted
  const std::string& s = node.Scalar();
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return false;
  static const char* kBools[] = {"true", "True", "TRUE", "false", "False", "FALSE"};
  for (const char* b : kBools) {
    if (s == b) return false;
  }
  // Text counts as a number only when strtod consumes all of it: "1.0" is refused, while
  // "1.0-linux" stops at the dash and stays a text.
  char* end = nullptr;
  errno = 0;
  std::strtod(s.c_str(), &end);
  if (end != s.c_str() && *end == '\0') return false;
  return true;
}

// Gives nothing when the name, the source id or the commands are missing, or when a name can't
// serve as a single path component. Other absent or mistyped fields just end up empty.
std::optional<PackageSpec> ToPackageSpec(const YAML::Node& doc) {
  PackageSpec spec;
  spec.Name = base::TrimSpace(ScalarText(doc["name"]));
  const YAML::Node source = doc["source"];
  const std::string id = source && source.IsMap() ? base::TrimSpace(ScalarText(source["id"])) : "";
  // Past this line the id is not empty, which also proves that source is a map; the lookups in it
  // below rely on that, as yaml-cpp throws when a scalar is indexed.
  if (spec.Name.empty() || id.empty()) return std::nullopt;
  std::string version;
  // An id that can't be parsed doesn't drop the package here; its version stays empty and the
  // placeholders are replaced by nothing.
  if (auto p = ParsePURL(id)) version = p->Version;

  spec.Description = base::TrimSpace(ScalarText(doc["description"]));
  spec.Homepage = base::TrimSpace(ScalarText(doc["homepage"]));
  spec.Languages = TextList(doc["languages"]);
  spec.Categories = TextList(doc["categories"]);
  spec.Source.ID = id;
  spec.Source.ExtraPackages = TextList(source["extra_packages"]);

  // The asset may be a single map or a list of maps; both become one list, so the loop below
  // handles a single form.
  std::vector<YAML::Node> items;
  const YAML::Node asset = source["asset"];
  if (asset && asset.IsMap()) {
    items.push_back(asset);
  } else if (asset && asset.IsSequence()) {
    for (const auto& item : asset) {
      if (item.IsMap()) items.push_back(item);
    }
  }
  for (const auto& item : items) {
    const std::string file =
        ReplaceAll(base::TrimSpace(IsTextScalar(item["file"]) ? item["file"].Scalar() : ""), "{{version}}", version);
    const std::string bin =
        ReplaceAll(base::TrimSpace(IsTextScalar(item["bin"]) ? item["bin"].Scalar() : ""), "{{version}}", version);
    const std::string sha = base::ToLowerASCII(
        base::TrimSpace(IsTextScalar(item["sha256"]) ? item["sha256"].Scalar() : ""));
    std::vector<std::string> targets;
    const YAML::Node t = item["target"];
    if (t && t.IsSequence()) {
      for (const auto& e : t) {
        if (!IsTextScalar(e)) continue;
        std::string s = base::TrimSpace(e.Scalar());
        if (!s.empty()) targets.push_back(std::move(s));
      }
    } else if (IsTextScalar(t)) {
      std::string s = base::TrimSpace(t.Scalar());
      if (!s.empty()) targets.push_back(std::move(s));
    }
    // One entry is stored for each target, so a list of two targets yields two assets with the
    // same file, bin and checksum. An item without a usable target adds none.
    for (const auto& target : targets) spec.Source.Assets.push_back({target, file, bin, sha});
  }

  const YAML::Node bin = doc["bin"];
  if (bin && bin.IsMap()) {
    for (const auto& kv : bin) {
      if (!kv.first.IsScalar()) continue;
      const std::string command = kv.first.Scalar();
      std::string target = base::TrimSpace(ReplaceAll(ScalarText(kv.second), "{{version}}", version));
      // A command with no value, such as "gopls:", stands for a target of the same name.
      if (target.empty()) target = command;
      spec.Bin[command] = std::move(target);
    }
  }
  if (spec.Bin.empty()) return std::nullopt;

  // The name becomes a folder under packages and each command a link in the bin folder, so both
  // have to be single path components. One bad command drops the whole package, not just that
  // command.
  if (!IsPlainName(spec.Name)) {
    llog::Debug("mason: dropping package with unsafe name", base::GoQuote(spec.Name));
    return std::nullopt;
  }
  for (const auto& [command, target] : spec.Bin) {
    if (!IsPlainName(command)) {
      llog::Debug("mason: dropping package", spec.Name, "with unsafe command", base::GoQuote(command));
      return std::nullopt;
    }
  }
  return spec;
}

}  // namespace

std::string ParsedPURL::FullName() const { return Namespace.empty() ? Name : Namespace + "/" + Name; }

base::Result<ParsedPURL> ParsePURL(std::string_view id) {
  constexpr std::string_view kPrefix = "pkg:";
  if (id.substr(0, kPrefix.size()) != kPrefix) return base::Fail("invalid PURL: must start with pkg:");
  std::string_view rest = id.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return base::Fail("invalid PURL: missing type separator");
  ParsedPURL p;
  p.Type = std::string(rest.substr(0, slash));
  rest = rest.substr(slash + 1);
  const size_t at = rest.rfind('@');
  // An @ at position 0 opens an npm scope and not a version, so "@scope/ls" keeps its full text
  // and has no version.
  if (at != std::string_view::npos && at > 0) {
    p.Version = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
  }
  // Other types keep their slashes in the name: "pkg:golang/golang.org/x/tools/gopls" has no
  // namespace and the name "golang.org/x/tools/gopls".
  const bool split = p.Type == "github" || p.Type == "coursier" || (p.Type == "npm" && !rest.empty() && rest[0] == '@');
  const size_t ns = rest.find('/');
  if (split && ns != std::string_view::npos) {
    p.Namespace = std::string(rest.substr(0, ns));
    p.Name = std::string(rest.substr(ns + 1));
  } else {
    p.Name = std::string(rest);
  }
  return p;
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Registry::Registry() { ResetToBuiltin(); }

// When two specs share a name or a command, the later one wins. The language lists keep both, in
// the order given, and null entries are skipped.
void Registry::Replace(std::vector<SpecPtr> specs) {
  std::map<std::string, SpecPtr> packages;
  std::map<std::string, SpecPtr> byCommand;
  std::map<std::string, std::vector<SpecPtr>> byLanguage;
  for (const auto& spec : specs) {
    if (!spec) continue;
    packages[spec->Name] = spec;
    for (const auto& [command, target] : spec->Bin) byCommand[command] = spec;
    for (const auto& language : spec->Languages) byLanguage[base::ToLowerASCII(language)].push_back(spec);
  }
  // The new maps are built before the lock is taken, so readers wait only for three swaps. The
  // lock is declared after the maps and so is released before the old contents are destroyed.
  std::unique_lock lock(mu_);
  packages_.swap(packages);
  byCommand_.swap(byCommand);
  byLanguage_.swap(byLanguage);
}

void Registry::ResetToBuiltin() { Replace(BuiltinSpecs()); }

size_t Registry::Count() const {
  std::shared_lock lock(mu_);
  return packages_.size();
}

SpecPtr Registry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = packages_.find(name);
  return it == packages_.end() ? nullptr : it->second;
}

SpecPtr Registry::GetByCommand(const std::string& command) const {
  std::shared_lock lock(mu_);
  auto it = byCommand_.find(command);
  return it == byCommand_.end() ? nullptr : it->second;
}

// Language keys are stored in lower case, so "Go" and "go" find the same list.
std::vector<SpecPtr> Registry::GetByLanguage(const std::string& language) const {
  std::shared_lock lock(mu_);
  auto it = byLanguage_.find(base::ToLowerASCII(language));
  return it == byLanguage_.end() ? std::vector<SpecPtr>{} : it->second;
}

std::vector<SpecPtr> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<SpecPtr> out;
  out.reserve(packages_.size());
  for (const auto& [name, spec] : packages_) out.push_back(spec);
  return out;
}

// Replaces the table only when at least one package was found. An error or a result of 0 means
// that the former contents are still in use.
base::Result<size_t> Registry::LoadFromMasonRegistry(const std::string& path) {
  auto specs = parseMasonRegistry(path);
  if (!specs) return base::Fail(specs.error());
  if (specs->empty()) return size_t{0};
  const size_t n = specs->size();
  Replace(std::move(*specs));
  return n;
}

base::Result<std::vector<SpecPtr>> parseMasonRegistry(const std::string& path) {
  const fs::path dir = fs::path(path) / "packages";
  std::error_code ec;
  std::vector<std::string> folders;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    const base::Error cause = base::Error::FromErrno(ec.value(), "open", dir.string());
    return base::Fail(base::Error::Wrapped("read mason registry packages: " + cause.Message(), cause));
  }
  // A read error partway ends the walk but keeps the folders found so far; a failed type check on
  // one entry only skips that entry.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->is_directory(tec)) folders.push_back(it->path().filename().string());
  }
  // Sorting makes the outcome independent of the file system's order: of two folders offering the
  // same command, the one that sorts last wins in Replace.
  std::sort(folders.begin(), folders.end());

  std::vector<SpecPtr> out;
  for (const auto& folder : folders) {
    const fs::path file = dir / folder / "package.yaml";
    std::error_code sec;
    const auto size = fs::file_size(file, sec);
    // The size is checked before the file is read, so an oversized one is never loaded. A folder
    // without a package.yaml fails the size query and is skipped here too.
    if (sec || size > kMaxPackageYAML) continue;
    auto text = base::ReadWholeFile(file);
    if (!text) continue;
    // yaml-cpp reports malformed text and wrong node types by throwing; catching inside the loop
    // limits the loss to this one package.
    try {
      const YAML::Node doc = YAML::Load(*text);
      if (!doc.IsMap()) continue;
      if (!HasLSPCategory(TextList(doc["categories"]))) continue;
      if (auto spec = ToPackageSpec(doc)) out.push_back(std::make_shared<const PackageSpec>(std::move(*spec)));
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

}  // namespace vorlan::lsp::mason
