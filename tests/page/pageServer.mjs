// A tiny static server for the page tests: the page's own files from
// editor/page/, and the framework scripts and fonts from node_modules under the
// names the embedded page uses ("juce/..." and "assets/fonts/...").
import http from "node:http";
import fs from "node:fs";
import path from "node:path";

export function vendorFiles(root) {
  const modules = path.join(root, "node_modules");
  const barlow = path.join(modules, "@fontsource/barlow/files");
  const semi = path.join(modules, "@fontsource/barlow-semi-condensed/files");
  const files = {
    "juce/index.js": path.join(modules, "juce-framework-frontend-mirror/index.js"),
    "juce/check_native_interop.js": path.join(modules, "juce-framework-frontend-mirror/check_native_interop.js"),
  };
  for (const w of [400, 500, 600]) {
    files[`assets/fonts/Barlow-${w}.woff2`] = path.join(barlow, `barlow-latin-${w}-normal.woff2`);
    files[`assets/fonts/BarlowSemiCondensed-${w}.woff2`] = path.join(semi, `barlow-semi-condensed-latin-${w}-normal.woff2`);
  }
  return files;
}

const types = { html: "text/html", css: "text/css", js: "text/javascript", woff2: "font/woff2", png: "image/png" };

export function startPageServer(root) {
  const pageDir = path.join(root, "editor/page");
  const vendor = vendorFiles(root);
  for (const [name, file] of Object.entries(vendor)) {
    if (!fs.existsSync(file)) throw new Error(`missing ${file} for ${name}: run "npm ci" in ${root}`);
  }
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, "");
    if (rel === "") rel = "index.html";
    let file = vendor[rel];
    if (!file && !rel.includes("..") && !rel.includes("/")) file = path.join(pageDir, rel);
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const ext = rel.split(".").pop().toLowerCase();
    res.writeHead(200, { "Content-Type": types[ext] || "application/octet-stream", "Cache-Control": "no-store" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}
