// The window as plain text for observers and side agents: each item rendered
// on its own ("user: ...", "tool_call name (call_id=...): ...",
// "reasoning: ..."), numbered by its place in the window, newest items kept
// within a byte budget.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "base/json.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

// Rendered items longer than this many tokens are cut (with a tokenizer).
inline constexpr std::size_t kSnapshotItemTokenLimit = 500;
// The walk from the newest item stops after the entry that passes this many
// bytes in total.
inline constexpr std::size_t kSnapshotByteBudget = 80000;

// "[position] rendering" entries, oldest first, separated by blank lines and
// trimmed; empty for an empty window. tokenizer may be null (nothing is cut).
std::string formatContextWindowSnapshot(const Window& window, const tokenizer::Tokenizer* tokenizer);

// One item's rendering; empty when the item shows nothing (system and
// developer messages, blank content, unreadable items).
std::string formatContextWindowItem(const WindowItem& item);

// A message's "content": a string as it is, a part's first non-blank "text",
// "input_text" or "output_text", or those of a list of parts joined by line
// breaks.
std::string extractContentText(const base::Json& content);
// A reasoning item's content text, else its summary texts joined by line
// breaks.
std::string extractReasoningText(const base::Json& item);
// The first of keys whose value is a non-blank string, untrimmed.
std::string getFirstString(const base::Json& object, const std::vector<std::string_view>& keys);

// text cut to at most limit tokens (by code points) with "... [truncated]"
// appended; unchanged when it fits.
std::string truncateToTokens(std::string_view text, std::size_t limit, const tokenizer::Tokenizer& tokenizer);

// text cut at every "\n\n", as the snapshot separates its entries; always at
// least one part, and an empty one between breaks that follow each other
// and at an end that is a break.
std::vector<std::string_view> splitParagraphs(std::string_view text);

// Where an observer prompt's context begins; what follows is "\n\n"-separated
// paragraphs, oldest first.
inline constexpr std::string_view kObserverContextMarker = "--- Recent context window ---\n";
inline constexpr std::string_view kObserverContextOmitted = "... [context omitted — exceeded prompt length limit]";

// prompt fitted to limit tokens: the oldest context paragraphs after the
// marker are dropped until the rest fits; without the marker the prompt is
// cut by truncateToTokens; when the head alone does not fit, the head
// followed by kObserverContextOmitted.
std::string truncateObserverPromptToFit(std::string_view prompt, std::size_t limit,
                                        const tokenizer::Tokenizer& tokenizer);

// A side agent's starting window for header + body: one hidden user message
// when it fits in kObserverSplitChunkTokens (or without a tokenizer), else
// the body's paragraphs in user messages of about that size (the header in
// the first), each but the last answered by kObserverSplitAcknowledgement.
inline constexpr std::size_t kObserverSplitChunkTokens = 20000;
inline constexpr std::string_view kObserverSplitAcknowledgement = "Understood, continuing to review the context.";
Window buildSplitObserverWindow(std::string_view header, std::string_view body,
                                const tokenizer::Tokenizer* tokenizer);

}  // namespace vorlan::agent
