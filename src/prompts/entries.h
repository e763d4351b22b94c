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

VORLAN_PROMPT_ENTRY(vexil)
VORLAN_PROMPT_ENTRY(createCommitNameFromConversation)
VORLAN_PROMPT_ENTRY(contextSummary)
VORLAN_PROMPT_ENTRY(contextSummaryShort)

#undef VORLAN_PROMPT_ENTRY
