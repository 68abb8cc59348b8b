// Drives the editor's page in headless Chromium through the framework's page
// API only (window.__JUCE__ and the framework module), so it works with any
// page. Usage: node bridge_page_test.mjs <page url>
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";

const url = process.argv[2];
const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
const browser = await chromium.launch({ executablePath, headless: true });
let failed = false;
try {
  const page = await browser.newPage();
  page.on("console", (m) => console.error("page:", m.text()));
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(url);
  await page.waitForFunction(() => window.__JUCE__ && window.__JUCE__.backend, null, { timeout: 20000 });

  const info = await page.evaluate(async () => {
    const juce = await import(new URL("juce/index.js", location.href).href);
    window.__bridgeTest = { juce, meters: 0 };
    window.__JUCE__.backend.addEventListener("meters", () => window.__bridgeTest.meters++);
    const amount = juce.getSliderState("amount");
    const start = Date.now();
    while (amount.properties.end !== 100) {
      if (Date.now() - start > 20000) throw new Error("the amount relay sent no properties");
      await new Promise((r) => setTimeout(r, 20));
    }
    const result = await juce.getNativeFunction("getInfo")();
    amount.sliderDragStarted();
    amount.setNormalisedValue(0.25);
    amount.sliderDragEnded();
    return result;
  });
  if (info.version !== "1.0.0") throw new Error("getInfo answered " + JSON.stringify(info));

  await page.waitForFunction(() => window.__bridgeTest.juce.getToggleState("mute").getValue() === true, null,
                             { timeout: 30000 });
  await page.waitForFunction(() => window.__bridgeTest.meters >= 3, null, { timeout: 10000 });
  console.error("page driver: ok");
} catch (e) {
  console.error("page driver:", e.message);
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
