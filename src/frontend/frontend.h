// The web front end built into the program: the files of frontend/ as a
// table, generated at build time (cmake/embed_frontend.cmake).
#pragma once

#include <span>
#include <string_view>

namespace vorlan::frontend {

struct File {
  std::string_view path;          // relative to the folder, "/"-separated ("index.html")
  std::string_view content_type;  // from the name's extension
  std::string_view bytes;
};

// Every file, sorted by path.
std::span<const File> Files();

// The file at path (without a leading "/"), or null.
const File* Find(std::string_view path);

// The script the app menu's "Settings…" runs in the main window's page: the
// page opens its settings page on this event.
inline constexpr const char* kOpenSettingsScript = "window.dispatchEvent(new Event('vorlan:open-settings'))";

}  // namespace vorlan::frontend
