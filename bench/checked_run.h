// Running the benchmarks of one program so that its exit status tells
// whether every correctness check inside them held. A benchmark reports a
// failed check with State::SkipWithError; any run that ends so makes the
// program exit 1 after the report, with the failures named on stderr. A
// benchmark that cannot run at all on this machine (a peer or package not
// installed) says so with SkipUnavailable, which is shown but not counted.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::bench {

inline constexpr std::string_view kUnavailable = "unavailable: ";

inline void SkipUnavailable(benchmark::State& state, const std::string& why) {
  state.SkipWithError((std::string(kUnavailable) + why).c_str());
}

namespace checked_internal {

inline std::string& Format() {
  static std::string format = "console";
  return format;
}

template <class Base>
class Checking : public Base {
 public:
  using Base::Base;
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred && !std::string_view(r.error_message).starts_with(kUnavailable)) {
        failures.push_back(r.benchmark_name() + ": " + r.error_message);
      }
    }
    Base::ReportRuns(runs);
  }
  std::vector<std::string> failures;
};

}  // namespace checked_internal

// In place of benchmark::Initialize: also notes the output format asked for.
inline void Initialize(int* argc, char** argv) {
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--benchmark_format=")) checked_internal::Format() = std::string(a.substr(19));
  }
  benchmark::Initialize(argc, argv);
}

// In place of RunSpecifiedBenchmarks and Shutdown; returns the exit status.
inline int RunCheckedBenchmarks() {
  using namespace checked_internal;
  std::vector<std::string> failures;
  auto run = [&](auto& reporter) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    failures = reporter.failures;
  };
  if (Format() == "json") {
    Checking<benchmark::JSONReporter> r;
    run(r);
  } else {
    Checking<benchmark::ConsoleReporter> r(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                                    : benchmark::ConsoleReporter::OO_Tabular);
    run(r);
  }
  benchmark::Shutdown();
  for (const auto& f : failures) std::fprintf(stderr, "correctness check failed: %s\n", f.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace vorlan::bench
