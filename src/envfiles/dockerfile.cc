#include "base/gostr.h"
#include "envfiles/confine.h"
#include "envfiles/envfiles.h"
#include "envfiles/tags.h"

namespace vorlan::envfiles {
namespace {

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

Result<std::string> ReadDockerfile(std::string_view repo_root, std::string_view tag) {
  auto bytes = internal::ReadRepoFile(repo_root, DockerfilePath(repo_root, tag));
  if (!bytes) return base::Fail(bytes.error());
  if (!bytes->has_value()) return std::string();
  return base::TrimSpace(**bytes);
}

Result<void> WriteDockerfile(std::string_view repo_root, std::string_view tag, std::string_view body) {
  std::string text(body);
  text += '\n';
  return internal::WriteRepoFile(repo_root, DockerfilePath(repo_root, tag), text);
}

std::string BaseImageToFromLine(std::string_view base_image) {
  static constexpr std::string_view kBaseImages[] = {"ubuntu", "slim", "ubuntu-browser", "ubuntu-desktop",
                                                     "ubuntu-vscode"};
  for (std::string_view image : kBaseImages) {
    if (base_image == image) return "FROM " + std::string(image) + ":latest";
  }
  return "FROM ubuntu:latest";
}

std::string ComposeFullDockerfile(std::string_view base_image, std::string_view body) {
  std::string text = BaseImageToFromLine(base_image);
  if (!body.empty()) {
    text += '\n';
    text += body;
  }
  return text;
}

}  // namespace vorlan::envfiles
