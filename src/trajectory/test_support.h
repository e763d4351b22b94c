// Helpers of the package's tests: file reads and the independent reader of
// trajectory files (protoc's Python output of our .proto and python3's
// json_format.Parse).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/command.h"
#include "testing/temp_dir.h"

extern const char* vorlan_path_vorlan_test_source_dir();

namespace vorlan::trajectory::testsupport {

namespace fs = std::filesystem;

// A file that cannot be opened yields "", the same as an empty one; binary mode keeps the bytes as
// they are.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns 0 when stat fails, so a missing file never matches a real mode such as 0600. Only the
// nine permission bits are kept.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Check returns the reader's complaint about a file, or "" when it parses.
class PythonReader {
 public:
  // The function-local static runs protoc once per process, on first use, and later checks share
  // the generated module.
  static PythonReader& Get() {
    static PythonReader reader;
    return reader;
  }
  std::string Check(const std::string& file) {
    // A failed setup is repeated as the complaint for each file, so it cannot pass for a good
    // read.
    if (!setupError_.empty()) return setupError_;
    auto r = vorlan::testing::RunArgv({"/usr/bin/python3", "-c", kScript, file},
                                      {.merge_stderr = true, .env = {"PYTHONPATH=" + out_.Str()}});
    // Standard error is merged into the output, so a traceback becomes the complaint, and a stray
    // warning beside "ok" fails the check too.
    return r.ok() && r.out == "ok\n" ? "" : "python reader: " + r.out;
  }

 private:
  // Parse rejects unknown field names by default, so a misspelt key fails here as well as
  // malformed JSON.
  static constexpr const char* kScript =
      "import sys\n"
      "from google.protobuf import json_format\n"
      "from trajectorypb import trajectory_pb2\n"
      "doc = trajectory_pb2.ATIFTrajectory()\n"
      "json_format.Parse(open(sys.argv[1]).read(), doc)\n"
      "assert doc.schema_version == \"ATIF-v1.4\"\n"
      "print(\"ok\")\n";

  PythonReader() {
    auto r = vorlan::testing::RunArgv({TRAJECTORY_PROTOC, "--python_out=" + out_.Str(), "-I",
                                       vorlan_path_vorlan_test_source_dir(), "trajectorypb/trajectory.proto"},
                                      {.merge_stderr = true});
    if (!r.ok()) setupError_ = "protoc: " + r.out;
  }
  // Initialised before the constructor body runs, so the directory exists when protoc writes into
  // it.
  vorlan::testing::TempDir out_{"trajectory-python"};
  std::string setupError_;
};

}  // namespace vorlan::trajectory::testsupport
