// The main of every benchmark program without one of its own.
#include "checked_run.h"

int main(int argc, char** argv) {
  vorlan::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  return vorlan::bench::RunCheckedBenchmarks();
}
