// A repository's own environment definitions, kept in its `.vorlan` folder so
// that they travel with the code: `defaults.json` (the default environment's
// tag and a machine size per tag), one Dockerfile per tag, the one-time move
// of the older per-environment size files into `defaults.json`, the search
// for the repository root, and the base images a Dockerfile starts from
// (kBaseImages, and a Dockerfile's FROM line read, split off and composed
// for the image tool and the environments page). The secret readers of a
// repository's `.env` files are in secrets.h.
//
// The `.vorlan` folder comes with a cloned repository, so its content is not
// trusted: every file is read and written only when its real location lies
// inside the repository root's real location. A file that resolves outside
// reads as missing; a write through `.vorlan`, or through a file that is a
// symbolic link, to somewhere outside fails with "path outside repository:
// <path>" and writes nothing. Files are replaced whole (temporary file,
// flush, rename), so a failed write leaves the old content; a new file gets
// mode 0644, an existing one keeps its mode.
//
// The record operations change only the record in memory;
// WriteEnvironmentDefaults persists it.
//
// Threads: nothing is cached; every function may run on any thread at once.
// Two writers of one repository's files each replace a file whole and the
// later rename wins.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::envfiles {

using base::Error;
using base::Result;

// Machine size of a tag that has no entry.
inline constexpr std::string_view kDefaultEnvironmentSize = "m";
// The tag that names the repository's default environment.
inline constexpr std::string_view kDefaultTag = "default";
// Prefix of the cloud environment service's image names, dropped wherever a
// tag is stored or turned into a file name.
inline constexpr std::string_view kQuonTagPrefix = "@quon/";

// The content of `.vorlan/defaults.json`, fields in file order; each is left
// out of the file when empty.
struct EnvironmentDefaults {
  std::string DefaultEnvironment;                        // defaultEnvironment
  std::map<std::string, std::string> EnvironmentSizes;  // environmentSizes: tag -> size

  bool operator==(const EnvironmentDefaults&) const = default;
};

// The content of an older per-environment size file (`.vorlan/config.json`,
// `.vorlan/<tag>.config.json`).
struct PodSizeConfig {
  std::string EnvironmentSize;  // environmentSize, left out when empty
};

// Succeeds when size is empty or one of "xs", "s", "m", "l", "xl" (exact case);
// otherwise `invalid environmentSize "<size>"`.
Result<void> ValidateEnvironmentSize(std::string_view size);

// <repo>/.vorlan/defaults.json.
std::string DefaultsFilePath(std::string_view repo_root);

// The record in `defaults.json`. A missing file (or one that resolves
// outside the repository) is not an error: the older size files are moved
// into a new `defaults.json` when there are any, and the record is returned,
// usually empty. A malformed file fails with "parse <path>: <cause>", an
// invalid size with `validate <path>: environment "<tag>": invalid
// environmentSize "<size>"`.
Result<EnvironmentDefaults> ReadEnvironmentDefaults(std::string_view repo_root);

// Writes the record (null counts as empty) with its tags normalised; an
// invalid size fails before anything is written. Creates `.vorlan` (0755).
Result<void> WriteEnvironmentDefaults(std::string_view repo_root, const EnvironmentDefaults* defaults);

// The trimmed default tag; empty without a record.
std::string GetDefaultEnvironment(const EnvironmentDefaults* defaults);
// Stores the tag trimmed and without the "@quon/" prefix (blank stays empty).
void SetDefaultEnvironment(EnvironmentDefaults& defaults, std::string_view tag);
// The size of the tag's entry (blank tag: "default"; "@quon/" dropped), or
// "m" without a record, without an entry or with an empty entry.
std::string GetEnvironmentSize(const EnvironmentDefaults* defaults, std::string_view tag);
// Validates the size first (nothing changes on failure), then sets the entry.
Result<void> SetEnvironmentSize(EnvironmentDefaults& defaults, std::string_view tag, std::string_view size);
void RemoveEnvironmentSize(EnvironmentDefaults* defaults, std::string_view tag);

// The nearest folder at or above start (a folder or a file; blank means ".")
// holding a `.git` folder or file (not a link), as walked, links not
// resolved. At most 11 folders are examined, and a folder whose real
// location was already visited ends the search. Without a repository the
// start is returned as given ("." for blank text). Never fails.
std::string FindRepoRoot(std::string_view start);

// <repo>/.vorlan.
std::string DockerfileImageDir(std::string_view repo_root);
// <repo>/.vorlan/Dockerfile for "default" or an empty tag (trimmed), else
// <repo>/.vorlan/<tag>.Dockerfile with "@quon/" dropped and "/" made "-".
std::string DockerfilePath(std::string_view repo_root, std::string_view tag);
// The same relative to the repository: ".vorlan/Dockerfile" or
// ".vorlan/<tag>.Dockerfile".
std::string DockerfileDisplayPath(std::string_view tag);
// The tag's Dockerfile trimmed of surrounding white space; empty text when
// the file is missing (or resolves outside the repository).
Result<std::string> ReadDockerfile(std::string_view repo_root, std::string_view tag);
// Writes body plus one line feed to the tag's Dockerfile; creates `.vorlan`.
Result<void> WriteDockerfile(std::string_view repo_root, std::string_view tag, std::string_view body);

// The base images an environment starts from, in the order they are
// offered; the first is the default.
inline constexpr std::array<std::string_view, 5> kBaseImages = {"ubuntu", "slim", "ubuntu-browser", "ubuntu-desktop",
                                                                "ubuntu-vscode"};
inline constexpr std::string_view kDefaultBaseImage = kBaseImages[0];
// Whether name is one of kBaseImages, exactly as written.
bool IsBaseImage(std::string_view name);

// The base image a Dockerfile line "FROM [<registry>/]quon/base/<image>:latest"
// names, the line trimmed and its second field read; "" for any other line:
// another image or tag, no tag, an option such as --platform before the
// image, a lower-case "from", a tab after FROM.
std::string BaseImageOfFromLine(std::string_view line);

struct SplitDockerfileText {
  // The first line began with the FROM prefix and is not part of body.
  bool fromLineDropped = false;
  // What that line names (BaseImageOfFromLine); "" without one.
  std::string baseImage;
  std::string body;
};
// text trimmed; when its first line, trimmed, begins with fromPrefix, that
// line is dropped and the rest, trimmed, is the body; otherwise the body is
// the whole trimmed text. A caller that tolerates any "FROM..." line passes
// "FROM".
SplitDockerfileText SplitDockerfile(std::string_view text, std::string_view fromPrefix = "FROM ");

// "FROM <image>:latest" for the names of kBaseImages (exact names);
// "FROM ubuntu:latest" for any other name.
std::string BaseImageToFromLine(std::string_view base_image);
// The FROM line of the base image, then a line feed and body when body is
// not empty.
std::string ComposeFullDockerfile(std::string_view base_image, std::string_view body);

}  // namespace vorlan::envfiles
