#include "tools/vximagebuild/dockerfile.h"

#include <utility>

#include "base/gostr.h"
#include "envfiles/envfiles.h"

namespace vorlan::tools::vximagebuild {

namespace {

constexpr size_t kMaxSecretLine = 64 * 1024;

}  // namespace

base::Result<NormalizedDockerfile> normalizeDockerfileContent(std::string_view content, std::string_view baseImage) {
  // Any first line beginning "FROM" goes, even one whose image cannot be read:
  // the service is given the base image apart from the body.
  auto split = envfiles::SplitDockerfile(content, "FROM");
  NormalizedDockerfile out{.body = std::move(split.body), .baseImage = base::TrimSpace(baseImage)};
  if (out.baseImage.empty()) out.baseImage = std::move(split.baseImage);
  if (out.baseImage.empty()) out.baseImage = envfiles::kDefaultBaseImage;
  if (!envfiles::IsBaseImage(out.baseImage)) {
    return base::Fail("unsupported base image {}", base::GoQuote(out.baseImage));
  }
  return out;
}

base::Result<std::optional<http::ImageSecretsPatch>> parseSecretsPatch(const std::optional<std::string>& secrets,
                                                                       const ProvidedSecretLookup& provided) {
  if (!secrets) return std::optional<http::ImageSecretsPatch>();
  const std::string text = base::TrimSpace(*secrets);
  if (text.empty()) return std::optional<http::ImageSecretsPatch>();
  http::ImageSecretsPatch patch;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = std::string_view(text).substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() >= kMaxSecretLine) return base::Fail("bufio.Scanner: token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) continue;
    const size_t eq = line.find('=');
    const std::string key = base::TrimSpace(line.substr(0, eq));
    if (key.empty() || patch.upsert.contains(key)) continue;
    if (eq == std::string_view::npos) {
      // A bare KEY keeps the service's value, unless the user gave one now.
      if (!provided) continue;
      if (auto value = provided(key)) patch.upsert.emplace(key, std::move(*value));
      continue;
    }
    patch.upsert.emplace(key, base::TrimSpace(line.substr(eq + 1)));
  }
  if (patch.upsert.empty()) return std::optional<http::ImageSecretsPatch>();
  return std::optional<http::ImageSecretsPatch>(std::move(patch));
}

}  // namespace vorlan::tools::vximagebuild
