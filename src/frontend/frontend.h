// The web front end built into the program: the files of frontend/ as a
// table, generated at build time (cmake/embed_frontend.cmake).
//
// The sources are a strict TypeScript program under frontend/src (its map
// is main.tsx's comment), its npm packages pinned in
// frontend/package-lock.json and installed by scripts/setup-npm.
// frontend/build.mjs bundles it with esbuild into app.js, app.css and the
// chunks a dynamic import loads later, with index.html, the icon and the
// fonts (Debian's fonts-inter and fonts-jetbrains-mono), into the build
// folder's src/frontend/frontend-dist, which this table embeds with content
// types. The configure step stops with a message when node, the packages
// or a font is missing.
//
// The tests: frontend.typecheck (tsc --noEmit), frontend.unit (node's test
// runner over frontend/test/*.test.ts), and this package's program, which
// drives the page in Debian's chromium through playwright-core
// (testdata/drive.mjs with the scenarios_*.mjs beside it, screenshots under
// the build folder's screenshots/frontend) against frontend/testhost; the
// keyboard road in the real WebKitGTK window is
// src/desktop/frontend_keyboard_test.cc.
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
