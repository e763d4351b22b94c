// A checkpoint in a process of its own, for the crash tests: it writes and
// records one file change and creates a checkpoint, and between the steps of publishing
// it reports the step on descriptor 3 and waits for a byte on descriptor 4,
// so the test can kill it at the step it chooses. With --begin-run it starts
// a run instead and reports "run_begun"; with --undo or --redo it undoes or
// redoes the session's checkpoint ID, reporting the steps of that.
// Without descriptors 3 and 4 it goes through every step unstopped.
//
//   vorlan-checkpoint-crash-child REPO SESSION_DIR PATH CONTENT
//   vorlan-checkpoint-crash-child --begin-run REPO SESSION_DIR
//   vorlan-checkpoint-crash-child --undo|--redo REPO SESSION_DIR ID
//
// Exit status 0 when the checkpoint was made, 1 when it failed, 2 for bad
// arguments.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "checkpoint/manager.h"

namespace {

void reportAndWait(std::string_view step) {
  std::string line(step);
  line.push_back('\n');
  if (!vorlan::base::WriteAll(3, line)) return;  // nobody listens: go on
  char go;
  while (::read(4, &go, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--begin-run") {
    // A run that starts and reports "run_begun", for the test to kill as
    // its first step goes.
    auto m = vorlan::checkpoint::Manager::New(argv[2], "crash", argv[3], "");
    m->BeginRun();
    reportAndWait("run_begun");
    return 0;
  }
  if (argc == 5 && (std::string_view(argv[1]) == "--undo" || std::string_view(argv[1]) == "--redo")) {
    vorlan::checkpoint::ManagerOptions options;
    options.onStep = reportAndWait;
    auto m = vorlan::checkpoint::Manager::New(argv[2], "crash", argv[3], "", std::move(options));
    auto done = std::string_view(argv[1]) == "--undo" ? m->RevertToCheckpoint(argv[4]) : m->ReapplyCheckpoint(argv[4]);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s REPO SESSION_DIR PATH CONTENT | --begin-run REPO SESSION_DIR | --undo|--redo REPO SESSION_DIR ID\n", argv[0]);
    return 2;
  }
  vorlan::checkpoint::ManagerOptions options;
  options.onStep = reportAndWait;
  auto m = vorlan::checkpoint::Manager::New(argv[1], "crash", argv[2], "", std::move(options));
  // The edit, as an edit tool makes and records it.
  if (auto w = vorlan::base::WriteFileAtomic(std::string(argv[1]) + "/" + argv[3], argv[4], 0644); !w) {
    std::fprintf(stderr, "%s\n", w.error().Message().c_str());
    return 1;
  }
  m->RecordFileChange(argv[3], argv[4], false);
  auto cp = m->CreateCheckpoint({argv[3]}, 1, "m", "", "");
  if (!cp) {
    std::fprintf(stderr, "%s\n", cp.error().Message().c_str());
    return 1;
  }
  return 0;
}
