// The page's rings-held texts from the real bridge, for a count the test puts
// into the processor's meters. Usage: node rings_page_test.mjs <page url>
// The test holds 3 rings until the page shows them and this driver presses
// Riz Ivazov (which the test sees), then 1 ring.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";

const url = process.argv[2];
const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
const browser = await chromium.launch({ executablePath, headless: true });
let failed = false;
const shows = (page, want) => page.waitForFunction((w) => {
  const e = document.getElementById("feedback");
  return e.textContent === w && e.classList.contains("amber");
}, want, { timeout: 10000 });
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(url);
  await page.waitForFunction(() => window.__qlReady === true, null, { timeout: 20000 });
  await shows(page, "3 rings held");
  await page.click("#btnRustle");
  await shows(page, "1 ring held");
  console.error("rings driver: ok");
} catch (e) {
  console.error("rings driver:", e.message);
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
