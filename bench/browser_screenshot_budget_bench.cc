// The screenshot budget (decode, the sized JPEG tries, base64) on a
// 1280x20000 noisy full-page capture, against ImageMagick re-encoding the
// same PNG at its final size and quality
// (convert -resize 13.3% -quality 35) in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/browser/noise_png.h"
#include "tools/browser/screenshot_budget.h"
#include "temp_dir.h"

namespace {

namespace browser = vorlan::tools::browser;

const std::string& capture() {
  static const std::string png = browser::testpng::NoisePNG(1280, 20000, 8);
  return png;
}

struct CaptureFile {
  std::string dir;
  std::string png;
  CaptureFile() {
    dir = vorlan::bench::NewTempDir("shotbench");
    png = dir + "/capture.png";
    std::ofstream(png, std::ios::binary) << capture();
    // Debian's ImageMagick policy caps images at 16K pixels high; this
    // capture is 20000, so the peer reads a policy of its own.
    std::ofstream(dir + "/policy.xml") << "<policymap>\n"
                                          "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
                                          "  <policy domain=\"resource\" name=\"area\" value=\"1GP\"/>\n"
                                          "  <policy domain=\"resource\" name=\"memory\" value=\"2GiB\"/>\n"
                                          "</policymap>\n";
  }
  ~CaptureFile() { std::filesystem::remove_all(dir); }
};

void BM_DownscaleAndEncodeJPEGBase64(benchmark::State& state) {
  const std::string& png = capture();
  size_t size = 0;
  for (auto _ : state) {
    auto text = browser::DownscaleAndEncodeJPEGBase64(png, browser::kScreenshotBudget);
    if (!text) {
      state.SkipWithError(text.error().Message().c_str());
      return;
    }
    size = text->size();
  }
  state.counters["chars"] = static_cast<double>(size);
}
BENCHMARK(BM_DownscaleAndEncodeJPEGBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageMagickConvert(benchmark::State& state) {
  CaptureFile file;
  const std::string cmd = "MAGICK_CONFIGURE_PATH=" + file.dir + " convert " + file.png + " -resize 13.3% -quality 35 " + file.dir + "/out.jpg 2>/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("convert failed");
      return;
    }
  }
}
BENCHMARK(BM_ImageMagickConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
