/*
 * Finds, reads and writes the Dockerfile kept for each tag in `.vorlan`, and converts between a
 * full Dockerfile and a base image plus body. SplitDockerfile takes the opening FROM line off, and
 * ComposeFullDockerfile puts one back. Only names in kBaseImages are recognised as base images.
 * File access goes through ReadRepoFile and WriteRepoFile, which hold it to the repository root.
 */
#include "base/gostr.h"
#include "envfiles/confine.h"
#include "envfiles/envfiles.h"
#include "envfiles/tags.h"

namespace vorlan::envfiles {
namespace {

// A tag that normalises to nothing selects the plain "Dockerfile"; one that normalises to "gpu"
// gives "gpu.Dockerfile".
std::string DockerfileName(std::string_view tag) {
  std::string t = internal::DockerfileTag(tag);
  return t.empty() ? std::string("Dockerfile") : t + ".Dockerfile";
}

}  // namespace

std::string DockerfileImageDir(std::string_view repo_root) { return base::PathJoin({repo_root, ".vorlan"}); }

std::string DockerfilePath(std::string_view repo_root, std::string_view tag) {
  return base::PathJoin({repo_root, ".vorlan", DockerfileName(tag)});
}

std::string DockerfileDisplayPath(std::string_view tag) { return ".vorlan/" + DockerfileName(tag); }

// An absent file reads as empty text, so callers cannot tell it from a blank one.
Result<std::string> ReadDockerfile(std::string_view repo_root, std::string_view tag) {
  auto bytes = internal::ReadRepoFile(repo_root, DockerfilePath(repo_root, tag));
  if (!bytes) return base::Fail(bytes.error());
  if (!bytes->has_value()) return std::string();
  return base::TrimSpace(**bytes);
}

// The newline is added whatever the body ends with; ReadDockerfile trims it off again.
Result<void> WriteDockerfile(std::string_view repo_root, std::string_view tag, std::string_view body) {
  std::string text(body);
  text += '\n';
  return internal::WriteRepoFile(repo_root, DockerfilePath(repo_root, tag), text);
}

bool IsBaseImage(std::string_view name) {
  for (std::string_view image : kBaseImages) {
    if (name == image) return true;
  }
  return false;
}

// For a known image X, "FROM host/quon/base/X:latest AS build" is cut to "X:latest" and then to
// "X". Another tag, no tag, a lower-case "from" or an unknown name gives an empty string.
std::string BaseImageOfFromLine(std::string_view line) {
  constexpr std::string_view kRegistryPrefix = "quon/base/";
  constexpr std::string_view kLatest = ":latest";
  const std::string trimmed = base::TrimSpace(line);
  if (!trimmed.starts_with("FROM ")) return "";
  const auto fields = base::Fields(trimmed);
  if (fields.size() < 2) return "";
  std::string_view image = fields[1];
  // A registry host or path in front of the prefix does not matter.
  if (auto at = image.find(kRegistryPrefix); at != std::string_view::npos) {
    image.remove_prefix(at + kRegistryPrefix.size());
  }
  if (!image.ends_with(kLatest)) return "";
  image.remove_suffix(kLatest.size());
  return IsBaseImage(image) ? std::string(image) : "";
}

SplitDockerfileText SplitDockerfile(std::string_view text, std::string_view fromPrefix) {
  SplitDockerfileText out;
  const std::string t = base::TrimSpace(text);
  const size_t nl = t.find('\n');
  // Without a newline nl is npos, and substr then takes the whole text as the first line.
  const std::string first = base::TrimSpace(std::string_view(t).substr(0, nl));
  if (!first.starts_with(fromPrefix)) {
    out.body = t;
    return out;
  }
  out.fromLineDropped = true;
  // May be empty although the line was dropped, when the image is not a known one; fromLineDropped
  // tells the two cases apart.
  out.baseImage = BaseImageOfFromLine(first);
  if (nl != std::string::npos) out.body = base::TrimSpace(std::string_view(t).substr(nl + 1));
  return out;
}

// An unknown or empty name falls back to the default image. A registry host or path removed by
// BaseImageOfFromLine is not restored.
std::string BaseImageToFromLine(std::string_view base_image) {
  if (IsBaseImage(base_image)) return "FROM " + std::string(base_image) + ":latest";
  return "FROM " + std::string(kDefaultBaseImage) + ":latest";
}

std::string ComposeFullDockerfile(std::string_view base_image, std::string_view body) {
  std::string text = BaseImageToFromLine(base_image);
  // An empty body leaves the FROM line alone, with no newline after it.
  if (!body.empty()) {
    text += '\n';
    text += body;
  }
  return text;
}

}  // namespace vorlan::envfiles
