// The per-id entries compiled into the catalogue. Each one lives in the
// namespace named after its prompt id; its texts come from src/prompts/<id>/
// and its functions are generated with them.
#pragma once

#include "prompts/entry.h"

#define VORLAN_PROMPT_ENTRY(id)                                             \
  namespace vorlan::prompts::id {                                           \
  const Entry& TheEntry();                                                  \
  base::Result<std::string> RenderMap(const base::OrderedJson* vars);       \
  std::string ResolveIncludes(std::string_view text);                       \
  }

// One line per folder src/prompts/<id>/ holding a template.
#include "prompts/entry_ids.inc"

#undef VORLAN_PROMPT_ENTRY
