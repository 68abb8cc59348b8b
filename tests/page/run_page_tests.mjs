// Page tests: the editor page in headless Chromium (the Debian build found on
// PATH), driven by playwright-core.
//
//   node tests/page/run_page_tests.mjs [--url URL] [--out DIR] [--root DIR]
//
// Without --url the page is served from this checkout by a local static server
// and runs on its stand-in native side (mock.js), which the cases drive. With
// --url the page comes from elsewhere (for example the plug-in's own bridge);
// the cases that need the stand-in are then skipped. With --host as well, the
// page is the real bridge's inside tests/page/PageBridgeHost.cpp, which answers
// requests on this program's standard input, and the bridge cases run too.
// Screenshots go to --out.
import fs from "node:fs";
import readline from "node:readline";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { startPageServer } from "./pageServer.mjs";
import { cases as pageCases } from "./pageCases.mjs";
import { bridgeCases } from "./bridgeCases.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const root = path.resolve(option("--root", path.join(here, "../..")));
const outDir = path.resolve(option("--out", path.join(root, "build/page-screens")));
const only = option("--only", "");
let pageUrl = option("--url", "");
const withHost = args.includes("--host");
const cases = withHost ? [...pageCases, ...bridgeCases] : pageCases;

// Requests to the host: "@host <n> <words>" out, "<n> <answer>" back.
let host = null;
if (withHost) {
  const waiting = new Map();
  let next = 1;
  readline.createInterface({ input: process.stdin }).on("line", (line) => {
    const at = line.indexOf(" ");
    const done = waiting.get(Number(line.slice(0, at)));
    if (done) done(line.slice(at + 1));
  });
  host = (...words) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, (answer) => {
      waiting.delete(id);
      if (answer.startsWith("error")) reject(new Error(`host ${words.join(" ")}: ${answer}`));
      else resolve(answer);
    });
    process.stdout.write(`@host ${id} ${words.join(" ")}\n`);
  });
}

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch (e) { /* try the next name */ }
  }
  throw new Error("no chromium on PATH: install the Debian package \"chromium\" (tools/setup.sh does)");
}

const { chromium } = await import(path.join(root, "node_modules/playwright-core/index.mjs"));
let server = null;
if (!pageUrl) {
  const started = await startPageServer(root);
  server = started.server;
  pageUrl = started.url;
}
fs.mkdirSync(outDir, { recursive: true });

const browser = await chromium.launch({ executablePath: findChromium(), headless: true });
const withMock = !option("--url", "");
let failed = 0, passed = 0, skipped = 0;

for (const c of cases) {
  if (only && !new RegExp(only).test(c.name)) continue;
  if (c.mock && !withMock) {
    skipped++;
    console.log(`SKIP ${c.name} (needs the stand-in native side)`);
    continue;
  }
  const errors = [];
  const began = Date.now();
  const context = await browser.newContext({
    viewport: c.viewport || { width: 720, height: 440 },
    deviceScaleFactor: c.deviceScaleFactor || 1,
  });
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(e.message));
  const open = async (query) => {
    const sep = pageUrl.includes("?") ? "&" : "?";
    await page.goto(pageUrl + (withMock ? sep + (query || "mock=manual") : ""));
    await page.waitForFunction(() => window.__qlReady === true);
    await page.evaluate(() => document.fonts.ready);
    // Let the relays' first updates and the first native answers arrive.
    await page.waitForTimeout(50);
  };
  try {
    await c.run({ page, open, outDir, pageUrl, host });
    if (errors.length && !c.allowErrors) throw new Error("page errors: " + errors.join("; "));
    passed++;
    console.log(`PASS ${c.name} (${Date.now() - began} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${c.name}\n  ${String(e && e.stack || e).split("\n").slice(0, 6).join("\n  ")}`);
  }
  await context.close();
}

await browser.close();
if (server) server.close();
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
