// Helpers of the package's tests: a temporary folder, file reads and the
// independent reader of trajectory files (protoc's Python output of our
// .proto and python3's json_format.Parse).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern const char* vorlan_path_vorlan_test_source_dir();

namespace vorlan::trajectory::testsupport {

namespace fs = std::filesystem;

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

inline std::string runCommand(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *rc = ::pclose(p);
  return out;
}

class TrajectoryDir {
 public:
  TrajectoryDir() {
    char tmpl[] = "/tmp/trajectory-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TrajectoryDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Check returns the reader's complaint about a file, or "" when it parses.
class PythonReader {
 public:
  static PythonReader& Get() {
    static PythonReader reader;
    return reader;
  }
  std::string Check(const std::string& file) {
    if (!setupError_.empty()) return setupError_;
    int rc = 0;
    std::string out = runCommand("PYTHONPATH=" + out_.Dir() + " /usr/bin/python3 -c '" + kScript + "' " + file + " 2>&1",
                                 &rc);
    return rc == 0 && out == "ok\n" ? "" : "python reader: " + out;
  }

 private:
  static constexpr const char* kScript =
      "import sys\n"
      "from google.protobuf import json_format\n"
      "from trajectorypb import trajectory_pb2\n"
      "doc = trajectory_pb2.ATIFTrajectory()\n"
      "json_format.Parse(open(sys.argv[1]).read(), doc)\n"
      "assert doc.schema_version == \"ATIF-v1.4\"\n"
      "print(\"ok\")\n";

  PythonReader() {
    int rc = 0;
    std::string out = runCommand(std::string(TRAJECTORY_PROTOC) + " --python_out=" + out_.Dir() + " -I " +
                                     vorlan_path_vorlan_test_source_dir() + " trajectorypb/trajectory.proto 2>&1",
                                 &rc);
    if (rc != 0) setupError_ = "protoc: " + out;
  }
  TrajectoryDir out_;
  std::string setupError_;
};

}  // namespace vorlan::trajectory::testsupport
