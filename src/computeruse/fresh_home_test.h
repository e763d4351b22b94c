// HOME in a fresh folder and DISPLAY unset while a test runs: every case
// fails before a display is needed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/vfs.h"
#include "testing/temp_dir.h"

namespace vorlan::computeruse {

class FreshHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    if (const char* d = std::getenv("DISPLAY")) oldDisplay_ = d;
    setenv("HOME", home_.c_str(), 1);
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    if (oldDisplay_) setenv("DISPLAY", oldDisplay_->c_str(), 1);
  }
  vorlan::testing::TempDir tmp_{"computeruse-home"};
  const std::string home_ = tmp_.Str();
  std::optional<std::string> oldHome_, oldDisplay_;
};

}  // namespace vorlan::computeruse
