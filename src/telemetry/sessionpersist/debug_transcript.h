// The debug transcript: a Markdown rendering of a saved conversation window
// for people who inspect a session folder by hand. The engine writes it as
// transcript.txt on forced saves in debug mode; nothing reads it back.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_save_payload.h"
#include "agentfs/agentfs.h"
#include "base/error.h"
#include "base/twin_file.h"

namespace vorlan::telemetry::sessionpersist {

inline constexpr std::string_view kTranscriptFile = "transcript.txt";

// The whole file: the heading, then each window item numbered from 1 with a
// "---" rule between items; exactly one final newline. Strings inside shown
// JSON keep their UTF-8 and markup characters unescaped.
std::string debugTranscriptForWindowSave(const agent::WindowSavePayload& payload);
// The same text handed to write an item at a time, so a long window's
// transcript is never held whole; write's first error stops it and is
// returned.
base::Result<void> writeDebugTranscriptForWindowSave(const agent::WindowSavePayload& payload,
                                                     const agentfs::PieceWriter& write);

// The transcript file as the last forced save left it, so the next one
// writes only the items after those the file still holds (the last item
// again, as it loses its trailing newlines), through a twin file: a reader
// or a kill finds the last transcript or the new one, whole. The engine's
// one; its save lock guards it.
struct TranscriptFile {
  std::unique_ptr<base::TwinFile> file;
  std::vector<agent::WindowItem> items;  // the items the file holds, in order
  std::vector<int64_t> ends;             // where each one's text ends before the rule
};
// Makes path the transcript of payload, building on what f says the file
// holds.
base::Result<void> writeDebugTranscriptFile(TranscriptFile& f, const std::string& path, uint32_t mode,
                                            const agent::WindowSavePayload& payload);

// "json" when the trimmed text parses as JSON, else "text".
std::string bestCodeLanguage(std::string_view text);
// "web_search_call" gives "Web Search Call"; a blank type gives fallback.
std::string fallbackTranscriptTitle(std::string_view type, std::string_view fallback);

}  // namespace vorlan::telemetry::sessionpersist
