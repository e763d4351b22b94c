// The program's entry point. The desktop window is not built yet: the program
// registers the workspace service schema, says so and exits cleanly.
#include <cstdio>

#include "workspaceschema/workspaceschema.h"

int main() {
  vorlan::workspaceschema::EnsureRegistered();
  std::puts("vorlan: the desktop window is not built yet; the engine's libraries and tests are.");
  return 0;
}
