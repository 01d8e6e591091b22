// Builds the page into exactly three files: index.html, app.js and app.css, in the folder given as the
// first argument. The program compiles in the SHA-256 of each and refuses to start if one changes.
import { build } from "esbuild";
import { copyFile, mkdir } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? "dist";
await mkdir(out, { recursive: true });

await build({
  entryPoints: { app: join(here, "src/main.js") },
  bundle: true,
  format: "iife",
  target: "es2022",
  minify: true,
  legalComments: "none",
  charset: "utf8",
  outdir: out,
  logLevel: "warning",
});
await build({
  entryPoints: { app: join(here, "src/app.css") },
  bundle: true,
  minify: true,
  charset: "utf8",
  outdir: out,
  logLevel: "warning",
});
await copyFile(join(here, "index.html"), join(out, "index.html"));
