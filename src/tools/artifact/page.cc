/*
 * Builds the HTML page that compiles one React source in the browser and mounts it.
 * BuildArtifactHTML turns the pin table into an import map and two script tags, then embeds the
 * file name, title and source as constants in a module script that ends with kBoot. In the browser
 * that script compiles the source with Babel, imports the result and renders its default export
 * into #root, and a failure on the way is shown as a card. Text placed in markup goes through
 * EscapeHTMLString and text inside a script through scriptJSON; the two are not interchangeable.
 */
#include <string>
#include <string_view>
#include <vector>

#include "base/gostr.h"
#include "base/json.h"
#include "tools/artifact/artifact.h"

namespace vorlan::tools::artifact {

// One table of every library the page loads, each at an exact version.
const std::vector<Pin> kImportPins = {
    {"react", "react", "19.2.0", "", "", ""},
    {"react/jsx-runtime", "react", "19.2.0", "/jsx-runtime", "", ""},
    {"react-dom/client", "react-dom", "19.2.0", "/client", "", ""},
    {"recharts", "recharts", "3.11.3", "", "react@19.2.0,react-dom@19.2.0", ""},
    {"d3", "d3", "7.9.2", "", "", ""},
    {"lodash", "lodash", "4.18.1", "", "", ""},
    {"mathjs", "mathjs", "15.3.0", "", "", ""},
    {"lucide-react", "lucide-react", "1.91.0", "", "react@19.2.0", ""},
    {"three", "three", "0.187.0", "", "", ""},
    {"plotly", "plotly.js-dist-min", "4.3.1", "", "", ""},
    {"plotly.js-dist-min", "plotly.js-dist-min", "4.3.1", "", "", ""},
    {"papaparse", "papaparse", "5.7.2", "", "", ""},
    {"xlsx", "xlsx", "0.18.5", "", "", ""},
    {"sheetjs", "xlsx", "0.18.5", "", "", ""},
};

// The hashes are of the files exactly as npm publishes them (the CDN serves
// them unchanged); a new version needs its new hash.
const Pin kBabelPin = {"", "@babel/standalone", "7.28.4", "/babel.min.js", "",
                       "sha384-tL0JdJBWAk5nHKZhc/dtWf7bZRpYP13x4HjH85NrwCr/JkBnrZ7RNBOAdDzJlpof"};
// The subpath is the file's path inside the package and is appended straight after the version, so
// it must start with "/". The "@" that opens the package name is its npm scope, not a version
// mark.
const Pin kTailwindPin = {"", "@tailwindcss/browser", "4.3.5", "/dist/index.global.js", "",
                          "sha384-t+qLIxS5zM/KF99/doWY+dxTsavdvgayaZt8A9ntLsUjEkiXzYl5M3Ij8zVFPL9j"};

namespace {

// JSON text safe inside a script element: <, > and & only occur in strings
// there, where their \u escapes mean the same.
std::string scriptJSON(const base::OrderedJson& v, int indent = -1) {
  // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw on it. Non-ASCII text
  // stays as it is, and an indent of -1 keeps the value on one line.
  const std::string text = v.dump(indent, ' ', false, base::OrderedJson::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Lets a CDN base be given with or without trailing slashes, since the callers add exactly one
// themselves.
std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string moduleURL(const PageOptions& page, const Pin& pin) {
  std::string url = trimSlash(page.moduleCDN) + "/" + pin.package + "@" + pin.version + pin.subpath;
  if (*pin.deps) url += std::string("?deps=") + pin.deps;
  return url;
}

std::string scriptURL(const PageOptions& page, const Pin& pin) {
  return trimSlash(page.scriptCDN) + "/" + pin.package + "@" + pin.version + pin.subpath;
}

std::string classicScript(const PageOptions& page, const Pin& pin) {
  // The crossorigin attribute is needed for the integrity check: without CORS the browser cannot
  // verify a script from another origin and refuses to run it.
  return "    <script src=\"" + base::EscapeHTMLString(scriptURL(page, pin)) + "\" integrity=\"" + pin.integrity +
         "\" crossorigin=\"anonymous\"></script>\n";
}

bool endsWithTSX(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The length test must come first: for a name shorter than four characters the subtraction would
  // wrap around and compare would throw.
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".tsx") == 0;
}

// The theme comes from the "theme" query parameter if it is "dark" or "light", otherwise from the
// system preference; later messages can switch it. The script sits in the head, so the class is
// set before the body is drawn.
constexpr std::string_view kStyleAndTheme = R"page(    <style>
      html, body, #root { min-height: 100%; }
      body {
        margin: 0;
        font-family: Inter, ui-sans-serif, system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
        background: #09090b;
        color: #f4f4f5;
      }
      html:not(.dark) body { background: #fafafa; color: #18181b; }
    </style>
    <script>
      (function () {
        var root = document.documentElement;
        var theme = null;
        try {
          theme = new URLSearchParams(window.location.search).get("theme");
        } catch (e) {}
        if (theme === "dark") {
          root.classList.add("dark");
        } else if (theme === "light") {
          root.classList.remove("dark");
        } else if (window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches) {
          root.classList.add("dark");
        } else {
          root.classList.remove("dark");
        }
        window.addEventListener("message", function (event) {
          var data = event && event.data;
          if (!data || data.type !== "vorlan-artifact-theme") return;
          if (data.dark) root.classList.add("dark");
          else root.classList.remove("dark");
        });
      })();
    </script>
)page";

// Relies on the ARTIFACT_ constants being declared earlier in the same module script. The
// automatic JSX runtime makes compiled code import "react/jsx-runtime", which is why the import
// map needs that entry. Compile errors, failed imports and a missing default export all reject
// bootArtifact and end in showArtifactError, which sets the message as textContent so that markup
// in it is not interpreted.
constexpr std::string_view kBoot = R"page(      window.openLink = function (href) {
        if (typeof href !== "string" || href.trim() === "") return;
        window.open(href, "_blank", "noopener,noreferrer");
      };
      window.sendPrompt = function (text) {
        console.warn("sendPrompt is not available in desktop artifacts yet.", text);
      };

      function showArtifactError(error) {
        console.error(error);
        const message = error && error.message ? error.message : String(error);
        const root = document.getElementById("root");
        root.replaceChildren();
        const frame = document.createElement("div");
        frame.setAttribute("data-artifact-error", "");
        frame.style.cssText =
          "min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;box-sizing:border-box;";
        const card = document.createElement("div");
        card.style.cssText =
          "max-width:640px;width:100%;border:1px solid rgba(239,68,68,0.5);border-radius:12px;padding:20px;" +
          "background:rgba(239,68,68,0.08);font-family:inherit;";
        const heading = document.createElement("h2");
        heading.style.cssText = "margin:0 0 8px;font-size:16px;";
        heading.textContent = "Artifact failed to render";
        const detail = document.createElement("pre");
        detail.style.cssText = "margin:0;white-space:pre-wrap;word-break:break-word;font-size:13px;";
        detail.textContent = message;
        card.append(heading, detail);
        frame.append(card);
        root.append(frame);
      }

      async function bootArtifact() {
        if (ARTIFACT_TITLE) document.title = ARTIFACT_TITLE;
        const presets = [];
        if (ARTIFACT_IS_TSX) presets.push(["typescript", { allExtensions: true, isTSX: true }]);
        presets.push(["react", { runtime: "automatic" }]);
        const compiled = Babel.transform(ARTIFACT_SOURCE, {
          filename: ARTIFACT_SOURCE_PATH,
          sourceType: "module",
          presets,
        }).code;
        // A data URL rather than an object URL: importing an object URL fails
        // inside a sandboxed frame without same-origin rights.
        const moduleURL = "data:text/javascript;charset=utf-8," + encodeURIComponent(compiled);
        const artifactModule = await import(moduleURL);
        const Component = artifactModule && artifactModule.default;
        if (!Component) throw new Error("Artifact must default export a React component.");
        const React = await import("react");
        const ReactDOMClient = await import("react-dom/client");
        ReactDOMClient.createRoot(document.getElementById("root")).render(React.createElement(Component));
      }

      bootArtifact().catch(showArtifactError);
)page";

}  // namespace

std::string BuildArtifactHTML(std::string_view filename, std::string_view title, std::string_view description,
                              std::string_view code, const PageOptions& page) {
  base::OrderedJson imports = base::OrderedJson::object();
  // Assigning by key means a repeated specifier would silently replace the earlier URL.
  for (const Pin& pin : kImportPins) imports[pin.specifier] = moduleURL(page, pin);
  const base::OrderedJson importMap = {{"imports", imports}};

  std::string out;
  // Only a size hint: each escaped character grows from one byte to six, and the string still
  // reallocates if a source needs more.
  out.reserve(code.size() * 2 + 8192);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n  <head>\n";
  out += "    <meta charset=\"UTF-8\" />\n";
  out += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n";
  out += "    <meta name=\"color-scheme\" content=\"dark light\" />\n";
  out += "    <title>" + base::EscapeHTMLString(title) + "</title>\n";
  if (!description.empty()) out += "    <meta name=\"description\" content=\"" + base::EscapeHTMLString(description) + "\" />\n";
  // The map has to precede the module script, because bare names such as "react" are resolved
  // through it.
  out += "    <script type=\"importmap\">\n" + scriptJSON(importMap, 2) + "\n    </script>\n";
  // These tags have neither async nor defer, so they finish before the module script runs, and the
  // global Babel object exists by then.
  out += classicScript(page, kBabelPin);
  out += classicScript(page, kTailwindPin);
  out += kStyleAndTheme;
  out += "  </head>\n  <body>\n    <div id=\"root\"></div>\n    <script type=\"module\">\n";
  // Babel receives this path as the file name, so its syntax errors point at the artifact's own
  // file, such as "./Hostile.tsx".
  out += "      const ARTIFACT_SOURCE_PATH = " + scriptJSON(std::string("./") + std::string(filename)) + ";\n";
  out += "      const ARTIFACT_TITLE = " + scriptJSON(std::string(title)) + ";\n";
  // A JSON string is also a valid JavaScript literal, so the whole source fits on one line, with
  // its newlines escaped.
  out += "      const ARTIFACT_SOURCE = " + scriptJSON(std::string(code)) + ";\n";
  // Decides whether the boot code adds the TypeScript preset; a .jsx source is compiled with the
  // React preset alone.
  out += std::string("      const ARTIFACT_IS_TSX = ") + (endsWithTSX(filename) ? "true" : "false") + ";\n\n";
  out += kBoot;
  out += "    </script>\n  </body>\n</html>\n";
  return out;
}

}  // namespace vorlan::tools::artifact
