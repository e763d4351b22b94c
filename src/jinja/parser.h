// Template text to Program.
#pragma once

#include <memory>
#include <string_view>

#include "jinja/ast.h"
#include "jinja/lexer.h"

namespace vorlan::jinja {

base::Result<std::shared_ptr<Program>> ParseProgram(std::string_view source);

}  // namespace vorlan::jinja
