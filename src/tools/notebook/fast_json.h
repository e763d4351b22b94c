// Notebook files are large (plots make tens of megabytes of base64), and
// nlohmann's lexer reads them a character at a time. ParseNotebookJSON
// reads well-formed JSON with valid UTF-8 in runs instead and gives the
// same value base::ParseJSON gives; any other text (malformed, invalid
// UTF-8, integers beyond 64 bits, nesting past the limit) goes to
// base::ParseJSON, whose value or error is returned.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::tools::notebook {

base::Result<base::Json> ParseNotebookJSON(std::string_view text);

}  // namespace vorlan::tools::notebook
