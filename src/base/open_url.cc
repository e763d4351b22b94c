#include "base/open_url.h"

#include "base/look_path.h"
#include "base/subprocess.h"

namespace vorlan::base {

Result<void> OpenURLInBrowser(const std::string& url) {
  for (const char* name : {"xdg-open", "x-www-browser", "www-browser"}) {
    if (auto found = LookPath(name)) return OpenURLWith({*found}, url);
  }
  return Fail("no browser opener found");
}

Result<void> OpenURLWith(const std::vector<std::string>& command, const std::string& url) {
  if (command.empty() || command.front().empty()) return Fail("no browser command given");
  DetachedSpec spec;
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  spec.args.push_back(url);
  // Detached: a browser that stays in the foreground neither blocks us nor
  // becomes a zombie.
  return base::StartDetached(spec);
}

}  // namespace vorlan::base
