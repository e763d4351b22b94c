// The program's entry point: the desktop application in its window.
#include "desktop/program.h"

int main(int argc, char** argv) { return vorlan::desktop::RunDesktop(argc, argv); }
