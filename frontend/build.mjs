// Builds the front end into one folder that the program embeds:
//   node build.mjs OUT_DIR FAMILY:WEIGHT:FONT_FILE...
// src/main.tsx bundled by esbuild into app.js and app.css (and the chunks
// loaded later under chunks/), the font files
// (Debian's fonts-inter and fonts-jetbrains-mono) copied under fonts/ with
// their @font-face rules at the head of app.css, index.html (with preloads
// of the fonts the first screen uses) and the icon.
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
const [out, ...fontSpecs] = process.argv.slice(2);
if (!out || fontSpecs.length === 0) {
  console.error("usage: node build.mjs OUT_DIR FAMILY:WEIGHT:FONT_FILE...");
  process.exit(2);
}

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, "fonts"), { recursive: true });

await esbuild.build({
  entryPoints: [path.join(here, "src/main.tsx")],
  bundle: true,
  // What a window may never show (the terminal emulator) is a chunk of its
  // own under chunks/, fetched by the dynamic import that needs it.
  splitting: true,
  outdir: out,
  entryNames: "app",
  chunkNames: "chunks/[name]-[hash]",
  format: "esm",
  target: ["es2022"],
  minify: process.env.VORLAN_FRONTEND_NO_MINIFY !== "1",
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "warning",
});

const formats = { ".ttf": "truetype", ".otf": "opentype", ".woff2": "woff2", ".woff": "woff" };
const mimeTypes = { ".ttf": "font/ttf", ".otf": "font/otf", ".woff2": "font/woff2", ".woff": "font/woff" };
// The faces up to this weight are fetched with the page, before its first
// layout (a <link rel="preload"> each): the text is laid out and drawn once
// in its own font instead of once in a fallback font and again when the face
// arrives, and the renderer keeps less memory after the first screen. The
// bold code face is rare (bold terminal output) and loads when text uses it.
const preloadUpTo = 600;
const faces = [];
const preloads = [];
for (const spec of fontSpecs) {
  const m = /^([^:]+):(\d+):(.+)$/.exec(spec);
  if (!m) throw new Error(`font ${spec}: not FAMILY:WEIGHT:FILE`);
  const [, family, weight, file] = m;
  const ext = path.extname(file).toLowerCase();
  if (!formats[ext]) throw new Error(`font ${file}: not a .ttf, .otf, .woff or .woff2 file`);
  const name = family.toLowerCase().replace(/[^a-z0-9]+/g, "-") + "-" + weight + ext;
  fs.copyFileSync(file, path.join(out, "fonts", name));
  faces.push(`@font-face{font-family:"${family}";src:url("fonts/${name}") format("${formats[ext]}");font-weight:${weight};font-display:swap}`);
  // Fonts are fetched in CORS mode: a preload without crossorigin would
  // not be the one the style sheet's face uses.
  if (Number(weight) <= preloadUpTo) preloads.push(`<link rel="preload" href="fonts/${name}" as="font" type="${mimeTypes[ext]}" crossorigin>`);
}
const css = path.join(out, "app.css");
fs.writeFileSync(css, faces.join("\n") + "\n" + fs.readFileSync(css, "utf8"));

const sheet = '<link rel="stylesheet" href="app.css">';
const page = fs.readFileSync(path.join(here, "index.html"), "utf8");
if (!page.includes(sheet)) throw new Error(`index.html: no ${sheet} to put the font preloads before`);
fs.writeFileSync(path.join(out, "index.html"), page.replace(sheet, [...preloads, sheet].join("\n")));
fs.copyFileSync(path.join(here, "icon.png"), path.join(out, "icon.png"));
