// The image build tool's inputs as the service takes them: the Dockerfile
// body without its FROM line and the base image slug, and the secrets patch
// read from the model's KEY=VALUE lines. Pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/cloud_records.h"

namespace vorlan::tools::vximagebuild {

struct NormalizedDockerfile {
  std::string body;
  std::string baseImage;
};

// A leading line starting "FROM" (upper case) is dropped, and names the base
// when baseImage is blank (envfiles::BaseImageOfFromLine); the base defaults
// to "ubuntu" and must be one of envfiles::kBaseImages. Fails with
// "unsupported base image %q".
base::Result<NormalizedDockerfile> normalizeDockerfileContent(std::string_view content, std::string_view baseImage);

// The value the user gave this session for a secret name, if any.
using ProvidedSecretLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Lines of KEY=VALUE (value trimmed, may be empty) become upserts, the first
// line of a key winning. A bare KEY is sent only when provided knows its
// value; a line with an empty key is skipped. No entry, or a blank text:
// no patch. A line of 64 KiB or more fails with "bufio.Scanner: token too
// long". No value ever appears in an error.
base::Result<std::optional<http::ImageSecretsPatch>> parseSecretsPatch(const std::optional<std::string>& secrets,
                                                                       const ProvidedSecretLookup& provided = {});

}  // namespace vorlan::tools::vximagebuild
