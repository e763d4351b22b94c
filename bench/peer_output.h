// What a peer program run through the shell printed on its standard output.
#pragma once

#include <string>

#include "base/subprocess.h"

namespace vorlan::bench {

// status: the shell's exit status (non-zero when a signal ended it), -1 when
// the command could not start; err, when given, gets its standard error.
// The command line is the benchmark's own.
inline std::string PeerOutput(const std::string& command, int& status, std::string* err = nullptr) {
  base::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", command};
  auto ran = base::RunProcess(base::Context::Background(), spec);
  if (!ran) {
    status = -1;
    if (err) *err = ran.error().Message();
    return "";
  }
  status = ran->signal != 0 ? 128 + ran->signal : ran->exit_code;
  if (err) *err = std::move(ran->err);
  return std::move(ran->out);
}

}  // namespace vorlan::bench
