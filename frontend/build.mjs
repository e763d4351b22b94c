// Builds the front end into one folder that the program embeds:
//   node build.mjs OUT_DIR FAMILY:WEIGHT:FONT_FILE...
// src/main.tsx bundled by esbuild into app.js and app.css, the font files
// (Debian's fonts-inter and fonts-jetbrains-mono) copied under fonts/ with
// their @font-face rules at the head of app.css, index.html and the icon.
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
  outfile: path.join(out, "app.js"),
  format: "esm",
  target: ["es2022"],
  minify: process.env.VORLAN_FRONTEND_NO_MINIFY !== "1",
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "warning",
});

const formats = { ".ttf": "truetype", ".otf": "opentype", ".woff2": "woff2", ".woff": "woff" };
const faces = [];
for (const spec of fontSpecs) {
  const m = /^([^:]+):(\d+):(.+)$/.exec(spec);
  if (!m) throw new Error(`font ${spec}: not FAMILY:WEIGHT:FILE`);
  const [, family, weight, file] = m;
  const ext = path.extname(file).toLowerCase();
  if (!formats[ext]) throw new Error(`font ${file}: not a .ttf, .otf, .woff or .woff2 file`);
  const name = family.toLowerCase().replace(/[^a-z0-9]+/g, "-") + "-" + weight + ext;
  fs.copyFileSync(file, path.join(out, "fonts", name));
  faces.push(`@font-face{font-family:"${family}";src:url("fonts/${name}") format("${formats[ext]}");font-weight:${weight};font-display:swap}`);
}
const css = path.join(out, "app.css");
fs.writeFileSync(css, faces.join("\n") + "\n" + fs.readFileSync(css, "utf8"));

for (const f of ["index.html", "icon.png"]) fs.copyFileSync(path.join(here, f), path.join(out, f));
