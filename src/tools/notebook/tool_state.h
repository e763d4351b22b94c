// The tool set's state, shared by the files that implement its tools.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/vfs.h"
#include "tools/notebook/notebook.h"

namespace vorlan::tools::notebook {

struct Tool::State {
  // Mutable so that Snapshot and the const getters of Tool can lock it.
  mutable std::mutex mu;
  // Guarded by mu.
  std::string root;
  base::FileSystemPtr fs;
  std::vector<std::string> allowlist;
  std::shared_ptr<KernelClient> kernel;
  std::shared_ptr<HttpDoer> doer;

  // What a notebook call needs from the state, copied so that it can work on files without holding
  // mu.
  struct Files {
    std::string root;
    base::FileSystemPtr fs;
    std::vector<std::string> allowlist;
  };
  // Copies the three values under one lock, so they belong to one moment and a setter can't change
  // them halfway through a call.
  Files Snapshot() const {
    std::lock_guard lock(mu);
    return {root, fs, allowlist};
  }
};

// The notebook tools take the state as const and read it through Snapshot; the Jupyter tools and
// CloseKernel may change it.
base::Result<Json> ExecNotebookRead(const Tool::State& state, const Json& args);
base::Result<Json> ExecNotebookEdit(const Tool::State& state, const Json& args);
base::Result<Json> ExecJupyterConnect(Tool::State& state, const base::Context& ctx, const Json& args);
base::Result<Json> ExecJupyterExecute(Tool::State& state, const base::Context& ctx, const Json& args);
base::Result<Json> ExecJupyterRestart(Tool::State& state, const base::Context& ctx, const Json& args);
void CloseKernel(Tool::State& state);

}  // namespace vorlan::tools::notebook
