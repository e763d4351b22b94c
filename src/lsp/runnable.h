// Whether a server run by an interpreter has what it runs: a row such as
// `python -P -m ffi_navigator.langserver` or `perl -MPerl::LanguageServer`
// counts as usable wherever the interpreter is on PATH, though the module
// is not installed, and its start then fails in every project of its
// languages. The look-up reads the folders the interpreter would search
// (its prefix's library folders, a virtual environment's, pyenv's
// versions, the user's own, the *PATH variables and .pth files) without
// starting it, and each answer is kept until Clear.
//
// Commands that are no known interpreter are runnable here (the command
// check decides on them alone). An interpreter whose module is given in a
// form the look-up does not read (an -e script that names none) is taken
// as runnable too: its start says the rest.
//
// Threads: every member is safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lsp/config.h"

namespace vorlan::lsp {

// What an interpreter's command line asks it to load: the interpreter's
// kind ("python", "perl", "node", "julia", "r", "racket") and the module
// or script named; none for a command that is no interpreter or names
// nothing the look-up can check.
struct InterpretedProgram {
  std::string kind;
  std::string module;
};
std::optional<InterpretedProgram> InterpretedProgramOf(const std::string& command,
                                                       const std::vector<std::string>& args);

class RunnableCheck {
 public:
  // Empty when the server has what it runs; otherwise why not ("python
  // module ffi_navigator is not installed for /usr/bin/python"). interpreter
  // is the command as found on PATH.
  std::string Missing(const Config& config, const std::string& interpreter);
  void Clear();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
};

}  // namespace vorlan::lsp
