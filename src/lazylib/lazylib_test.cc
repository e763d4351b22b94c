// The entries against real system libraries: arguments in integer and vector
// registers, and a variadic call's vector count, reach the function on the
// first call as on later ones; first calls racing from many threads all land;
// a library that is not there is named before the program stops.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lazylib/lazylib.h"

// Functions this program calls nowhere else, so each test's first call is the
// entry's first call.
extern "C" double fma(double, double, double);
extern "C" double ldexp(double, int);
extern "C" double scalbln(double, long);
extern "C" int asprintf(char**, const char*, ...);
extern "C" int vorlan_lazylib_test_absent(int);

VORLAN_LAZY_LIBRARY(testm, "libm.so.6")
VORLAN_LAZY_FUNCTION(testm, fma)
VORLAN_LAZY_FUNCTION(testm, ldexp)
VORLAN_LAZY_FUNCTION(testm, scalbln)
VORLAN_LAZY_LIBRARY(testc, "libc.so.6")
VORLAN_LAZY_FUNCTION(testc, asprintf)
VORLAN_LAZY_LIBRARY(testabsent, "libvorlan-no-such-library.so.1")
VORLAN_LAZY_FUNCTION(testabsent, vorlan_lazylib_test_absent)

namespace {

#if defined(__x86_64__) && defined(__ELF__)

TEST(LazyLibrary, ArgumentsReachTheFunctionOnTheFirstCallAndAfter) {
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(fma(1.5, 4.0, 0.25), 6.25) << "round " << round;
    EXPECT_EQ(ldexp(3.0, 4), 48.0) << "round " << round;
    char* text = nullptr;
    ASSERT_GT(asprintf(&text, "%d %.2f %s %.1f", 7, 2.5, "x", -0.5), 0);
    EXPECT_EQ(std::string(text), "7 2.50 x -0.5") << "round " << round;
    free(text);
  }
}

TEST(LazyLibrary, FirstCallsFromManyThreadsAllLand) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<double> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = scalbln(1.0 + i, 2);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(got[i], 4.0 * (1 + i)) << "thread " << i;
}

TEST(LazyLibraryDeathTest, AMissingLibraryIsNamed) {
  EXPECT_DEATH(vorlan_lazylib_test_absent(1), "cannot load libvorlan-no-such-library.so.1");
}

#endif

}  // namespace
