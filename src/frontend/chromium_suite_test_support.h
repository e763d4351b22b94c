// The one Chromium of the front end's test program: started by the first
// suite that asks for it, shared by every suite after it and ended when the
// program exits.
#pragma once

#include <memory>

#include "browseruse/chromium_fixture.h"

namespace vorlan::frontend::testsupport {

inline browseruse::testfixture::Chromium* SuiteChromium() {
  static std::unique_ptr<browseruse::testfixture::Chromium> browser =
      std::make_unique<browseruse::testfixture::Chromium>();
  return browser.get();
}

}  // namespace vorlan::frontend::testsupport
