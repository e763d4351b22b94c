// Opening the finished PDF in the desktop's browser, and the system's MIME
// table.

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/gostr.h"
#include "base/look_path.h"
#include "base/subprocess.h"
#include "tools/pdfcreate/pdfcreate.h"

namespace vorlan::tools::pdfcreate {
namespace {

constexpr auto kOpenerWait = std::chrono::seconds(2);

std::string findOpener() {
  for (const char* name : {"xdg-open", "x-www-browser", "www-browser"}) {
    if (auto found = base::LookPath(name)) return *found;
  }
  return "";
}


}  // namespace

bool openGeneratedPDF(const std::string& url) {
  std::string opener = findOpener();
  if (opener.empty()) return false;

  // The run goes on on a thread of its own, which holds the opener until it
  // ends: an opener that stays (a browser in the foreground) is no failure.
  auto status = std::make_shared<std::promise<bool>>();
  std::future<bool> exited = status->get_future();
  std::thread([opener, url, status] {
    base::ProcessSpec spec;
    spec.program = opener;
    spec.args = {url};
    spec.discard_stdout = true;
    spec.merge_stderr = true;
    auto ran = base::RunProcess(base::Context::Background(), spec);
    status->set_value(ran && ran->Succeeded());
  }).detach();
  if (exited.wait_for(kOpenerWait) == std::future_status::ready) return exited.get();
  return true;
}

}  // namespace vorlan::tools::pdfcreate
