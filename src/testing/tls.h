// Private to src/testing: the throwaway certificate of a TLS test server.
#pragma once

#include <string>

#include "base/error.h"

namespace vorlan::testing::detail {

struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, ::1 and
// localhost that is its own CA, valid from a day ago for a year.
base::Result<SelfSigned> MakeSelfSigned();

// Writes text to a new file under the temporary folder; returns its path.
base::Result<std::string> WriteTempFile(const std::string& text, const char* stem);

}  // namespace vorlan::testing::detail
