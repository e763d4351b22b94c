// A second desktop process for the state tests: builds the application
// object in the environment and working folder it was started with, loads
// (and so re-saves) the desktop state, and prints "loaded" or the error.
// Exit status 0 on success, 1 on failure. Built with the tests only.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/app/app.h"

int main(int argc, char** argv) {
  std::vector<vorlan::desktop::app::AppOption> options;
  if (argc > 1) options.push_back(vorlan::desktop::app::WithStartupModel(argv[1]));
  auto app = vorlan::desktop::app::NewApp(options);
  auto loaded = app->desktopState.ensureLoaded();
  if (!loaded) {
    std::fprintf(stdout, "%s\n", loaded.error().Message().c_str());
    return 1;
  }
  std::fprintf(stdout, "loaded\n");
  return 0;
}
