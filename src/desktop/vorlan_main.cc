// The program's entry point. The desktop window is not built yet: the program
// says so and exits cleanly.
#include <cstdio>

int main() {
  std::puts("vorlan: the desktop window is not built yet; the engine's libraries and tests are.");
  return 0;
}
