// "jupyter_connect", "jupyter_execute" and "jupyter_restart".
#include "tools/notebook/tool_state.h"

namespace vorlan::tools::notebook {

base::Result<Json> ExecJupyterConnect(Tool::State&, const base::Context&, const Json&) {
  return base::Fail("jupyter tools are not built yet");
}
base::Result<Json> ExecJupyterExecute(Tool::State&, const base::Context&, const Json&) {
  return base::Fail("not connected to a Jupyter kernel; use jupyter_connect first");
}
base::Result<Json> ExecJupyterRestart(Tool::State&, const base::Context&, const Json&) {
  return base::Fail("not connected to a Jupyter kernel; use jupyter_connect first");
}
void CloseKernel(Tool::State&) {}

std::string ExecutionResult::FormatForLLM() const { return "(no output)"; }

}  // namespace vorlan::tools::notebook
