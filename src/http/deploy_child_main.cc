// A site deployment in a process of its own, so that a test can read the
// peak memory of the upload from wait4. Built with the tests, installed
// nowhere.
//
//   vorlan-http-deploy-child BASE_URL TEAM PROJECT ARCHIVE
//
// Prints "baseline <peak resident KiB before the upload>", then "progress <calls> <first sent> <first total> <last sent> <last
// total> <1 when each call's bytes exceeded the one before, else 0>" and then "ok <deployment id>" or "error <message>"; exits 0 on
// success.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "http/client.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s BASE_URL TEAM PROJECT ARCHIVE\n", argv[0]);
    return 2;
  }
  auto client = vorlan::http::Client::NewClient(argv[1], "token", "deploy-child");
  // What start-up alone took (a sanitizer's run time takes much of it), so
  // that the test bounds what the upload adds.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  std::printf("baseline %ld\n", before.ru_maxrss);
  int64_t calls = 0, first_sent = -1, first_total = -1, last_sent = -1, last_total = -1;
  bool increasing = true;
  auto result = client->DeployInstantSite(vorlan::base::Context::Background(), argv[2], argv[3], argv[4],
                                          [&](int64_t sent, int64_t total) {
                                            if (calls++ == 0) {
                                              first_sent = sent;
                                              first_total = total;
                                            } else if (sent <= last_sent) {
                                              increasing = false;
                                            }
                                            last_sent = sent;
                                            last_total = total;
                                          });
  std::printf("progress %lld %lld %lld %lld %lld %d\n", static_cast<long long>(calls),
              static_cast<long long>(first_sent), static_cast<long long>(first_total),
              static_cast<long long>(last_sent), static_cast<long long>(last_total), increasing ? 1 : 0);
  if (!result) {
    std::printf("error %s\n", result.error().Message().c_str());
    return 1;
  }
  std::printf("ok %s\n", result->deployment_id.c_str());
  return 0;
}
