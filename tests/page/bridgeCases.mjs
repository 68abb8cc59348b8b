// The page cases against the real bridge: the page served by the editor of the
// built bundle, with four instances of it in one host process, all on Automix
// number 1 and fed test signals (tests/page/PageBridgeHost.cpp). The host answers
// requests ("host(...)"): parameter values as the host sees them, the editor's
// size, and what each mic hears. The first instance is the page's own mic.
// (The rings-held texts from the real bridge are in the editor tests, which
// set the count in the processor's meters: a PA loop in real time does not
// give a given count reliably.)
import path from "node:path";
import { same, near, text, attr, visible, layout, centre, canvasPoint, elementCentre } from "./pageCases.mjs";

// Polls until check() gives a truthy value; the last value goes into the error.
async function until(check, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last && last.ok !== false) return last;
    if (Date.now() > end) throw new Error(`${what}: still ${JSON.stringify(last)} after ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

// Parameters as the host sees them. The host's scale of Clean runs to 120 %
// (what lies above 100 % snaps back), so percent = normalised x 120.
const hostValue = async (host, mic, id) => Number(await host("get", mic, id));
const hostClean = async (host, mic = 0) => (await hostValue(host, mic, "amount")) * 120;
const setHostClean = (host, percent) => host("set", 0, "amount", percent / 120);
const allOf = async (host, id) => {
  const values = [];
  for (let k = 0; k < 4; k++) values.push(await hostValue(host, k, id));
  return values;
};
const parseDb = (t) => (t.endsWith("\u221e") ? -Infinity : Number(t.replace("\u2212", "-")));

// Every case starts from the same plug-in state: own mic on number 1, Clean at
// 80 %, nothing muted, each mic hearing a voice of its own level.
async function resetHost(host) {
  for (let k = 0; k < 4; k++) {
    await host("set", k, "link", 0.25);
    await host("set", k, "mute", 0);
    await host("signal", k, "voice", -24 - 4 * k);
  }
  await setHostClean(host, 80);
}

// The overview once it lists four mics and its rows have glided to their places.
async function fourRows(page) {
  let before = "";
  return until(async () => {
    const lay = await layout(page);
    const places = JSON.stringify(lay.rows.map((r) => r.y));
    const settled = lay.rows.length === 4 && lay.rows.every((r) => r.nameArea) && places === before;
    before = places;
    return settled ? lay : { ok: false, rows: lay.rows.length };
  }, "four rows in the overview", 8000);
}

export const bridgeCases = [
  {
    name: "bridge: the zoom menu resizes the editor window",
    async run({ page, open, host }) {
      await resetHost(host);
      await open();
      same(await host("editor"), "720 440", "editor size at first");
      await page.click("#zoom");
      await page.click("#zoomMenu .item:nth-child(3)");
      await until(async () => (await host("editor")) === "900 550", "editor at 125 %");
      await page.click("#zoom");
      await page.click("#zoomMenu .item:nth-child(2)");
      await until(async () => (await host("editor")) === "720 440", "editor back at 100 %");
    },
  },
  {
    name: "bridge: Automix button cycles the own number, linked with the other three mics",
    async run({ page, open, host }) {
      await resetHost(host);
      await open();
      const look = async () => [await text(page, "#btnAutomix"), await attr(page, "#btnAutomix", "title"),
        await page.$eval("#btnAutomix", (e) => e.className)];
      const linked = ["Automix 1 \u00b7 4", "Linked: 4 Quillane inserts on Link 1", "btn automix linked"];
      await until(async () => JSON.stringify(await look()) === JSON.stringify(linked) || { ok: false, look: await look() },
        "four linked mics on number 1");
      await page.click("#btnAutomix");
      await until(async () => (await hostValue(host, 0, "link")) === 0.5, "number 2 in the plug-in");
      const alone = ["Automix 2 \u00b7 1 mic", "No other live Quillane on Link 2 yet", "btn automix on"];
      await until(async () => JSON.stringify(await look()) === JSON.stringify(alone) || { ok: false, look: await look() },
        "alone on number 2");
      for (let k = 0; k < 3; k++) await page.click("#btnAutomix");
      await until(async () => { const v = await hostValue(host, 0, "link"); return v === 0 || { ok: false, v, look: await look() }; },
        "Off in the plug-in after the fifth click");
      same((await look())[0], "Automix", "off text");
      await page.click("#btnAutomix");
      await until(async () => JSON.stringify(await look()) === JSON.stringify(linked) || { ok: false, look: await look() },
        "linked again on number 1");
    },
  },
  {
    name: "bridge: Clean drag, 95 design px up from 0 % gives 50 %, 7.5 % with Shift, at any zoom",
    async run({ page, open, host }) {
      await resetHost(host);
      await open();
      const table = [
        { w: 720, h: 440, shift: false, want: 50 },
        { w: 720, h: 440, shift: true, want: 7.5 },
        { w: 1440, h: 880, shift: false, want: 50 },
      ];
      for (const row of table) {
        await page.setViewportSize({ width: row.w, height: row.h });
        await setHostClean(host, 0);
        await until(async () => (await text(page, "#cleanValue")) === "0 %", "the page hears Clean 0 %");
        const s = row.w / 720;
        const cap = await elementCentre(page, "#cleanCap");
        await page.mouse.move(cap.x, cap.y);
        if (row.shift) await page.keyboard.down("Shift");
        await page.mouse.down();
        for (let k = 1; k <= 5; k++) await page.mouse.move(cap.x, cap.y - (95 * s * k) / 5);
        await page.mouse.up();
        if (row.shift) await page.keyboard.up("Shift");
        const what = `Clean in the plug-in at ${row.w} px, shift ${row.shift}`;
        await until(async () => Math.abs((await hostClean(host)) - row.want) <= 0.11 || { ok: false, clean: await hostClean(host) }, what);
        same(await text(page, "#cleanValue"), Math.round(row.want) + " %", "value text");
      }
    },
  },
  {
    name: "bridge: Clean wheel, keys and double-click reach the plug-in",
    async run({ page, open, host }) {
      await resetHost(host);
      await open();
      const c = await elementCentre(page, ".ctitle");
      const table = [
        { act: () => page.mouse.wheel(0, -100), want: 51 },
        { act: async () => { await page.keyboard.down("Shift"); await page.mouse.wheel(0, -100); await page.keyboard.up("Shift"); }, want: 50.2 },
        { act: () => page.mouse.wheel(0, 100), want: 49 },
        { act: () => page.keyboard.press("ArrowUp"), want: 51 },
        { act: () => page.keyboard.press("ArrowLeft"), want: 49 },
        { act: () => page.keyboard.press("Shift+ArrowDown"), want: 49.8 },
        { act: () => page.keyboard.press("PageUp"), want: 60 },
        { act: () => page.keyboard.press("PageDown"), want: 40 },
        { act: () => page.mouse.dblclick(c.x, c.y), want: 80 },
      ];
      for (const [k, row] of table.entries()) {
        await setHostClean(host, 50);
        await until(async () => (await text(page, "#cleanValue")) === "50 %", `the page hears 50 % before step ${k}`);
        await page.waitForTimeout(60); // the relay's value settles on the page
        await page.focus("#clean");
        await page.mouse.move(c.x, c.y);
        await row.act();
        await until(async () => Math.abs((await hostClean(host)) - row.want) <= 0.02 || { ok: false, clean: await hostClean(host) },
          `Clean in the plug-in after step ${k}`);
      }
    },
  },
  {
    name: "bridge: meter ballistics on the plug-in's own meter events",
    async run({ page, open, host }) {
      await resetHost(host);
      await host("signal", 0, "tone", -20);
      await open();
      await page.waitForTimeout(1200);
      // The page's figures after each event, next to the event itself.
      await page.evaluate(() => {
        window.__meterLog = [];
        window.__JUCE__.backend.addEventListener("meters", (ev) => queueMicrotask(() => {
          const m = (id) => document.querySelector(`#${id} .mval`).textContent;
          const peak = document.querySelector("#meterIn .mpeak").style.bottom;
          window.__meterLog.push({ ev, inText: m("meterIn"), grText: m("meterGr"), peakPx: parseInt(peak, 10),
            feedback: document.getElementById("feedback").textContent });
        }));
      });
      await page.waitForFunction(() => window.__meterLog.length >= 4);
      await host("signal", 0, "silence");
      await page.waitForFunction(() => window.__meterLog.length >= 48, null, { timeout: 10000 });
      const log = await page.evaluate(() => window.__meterLog);
      const start = parseDb(log[0].inText);
      near(start, -20, "input meter on a -20 dB tone", 0.3);

      // Each event: RMS falls at most 1.2 dB, the peak 0.4 dB, the removal closes by a quarter.
      let shown = start, peak = log[0].ev.inPk / 10, gr = parseDb(log[0].grText);
      let fell = 0, reached = -1;
      for (let k = 1; k < log.length; k++) {
        const { ev } = log[k];
        shown = ev.inRms / 10 > shown ? ev.inRms / 10 : Math.max(ev.inRms / 10, shown - 1.2);
        peak = ev.inPk / 10 > peak ? ev.inPk / 10 : Math.max(ev.inPk / 10, peak - 0.4);
        gr = ev.removed / 10 < gr ? ev.removed / 10 : gr + 0.25 * (ev.removed / 10 - gr);
        if (shown > -99) near(parseDb(log[k].inText), shown, `input text after event ${k}`, 0.11);
        near(log[k].peakPx, Math.round(Math.min(Math.max((peak + 60) / 60, 0), 1) * 230), `peak marker after event ${k}`, 1);
        if (gr > -99) near(parseDb(log[k].grText), gr, `removal text after event ${k}`, 0.11);
        if (ev.inRms < -250) fell++;
        if (reached < 0 && shown <= -59.95) reached = fell;
      }
      // From -20 dB the input meter needs about 33 events to reach -60 dB.
      if (reached < 32 || reached > 35) throw new Error(`input reached -60 dB after ${reached} events of silence`);
    },
  },
  {
    name: "bridge: the overview lists the four mics, Channel n for the empty names",
    async run({ page, open, host }) {
      await resetHost(host);
      await open();
      const lay = await fourRows(page);
      same(await visible(page, "#viewSwitch"), true, "view switch shown");
      same(lay.rows.map((r) => r.name), ["Channel 1", "Channel 2", "Channel 3", "Channel 4"], "names");
      same(lay.rows.map((r) => r.rank), [1, 2, 3, 4], "ranks");
    },
  },
  {
    name: "bridge: another mic's mute and Automix number reach that instance",
    async run({ page, open, host }) {
      await resetHost(host);
      await open();
      const lay = await fourRows(page);
      const click = async (box) => { const p = await canvasPoint(page, centre(box).x, centre(box).y); await page.mouse.click(p.x, p.y); };
      await click(lay.rows[1].mute);
      const muted = await until(async () => { const m = await allOf(host, "mute"); return m.filter((v) => v === 1).length === 1 ? m : { ok: false, m }; },
        "one other mic muted");
      same(muted[0], 0, "the own mic stays unmuted");
      await until(async () => (await layout(page)).rows[1].muted, "the row shows the mute");
      await click(lay.rows[1].mute);
      await until(async () => (await allOf(host, "mute")).every((v) => v === 0), "unmuted again");
      await click(lay.rows[1].chip);
      same(await page.$$eval("#chipMenu .item.current", (e) => e.map((x) => x.textContent)), ["Automix 1"], "current number marked");
      await page.click("#chipMenu .item:nth-child(3)");
      await until(async () => { const l = await allOf(host, "link"); return l.filter((v) => v === 0.75).length === 1 || { ok: false, l }; },
        "one mic on number 3");
      await until(async () => (await layout(page)).lanes.map((l) => l.g).join() === "1,3", "a lane for each number");
    },
  },
  {
    name: "bridge: dragging the third row to the top sends the new order and the plug-in keeps it",
    async run({ page, open, host }) {
      await resetHost(host);
      await open();
      const lay = await fourRows(page);
      const ids = lay.rows.map((r) => r.id);
      const from = centre(lay.rows[2].nameArea);
      const start = await canvasPoint(page, from.x, from.y);
      const end = await canvasPoint(page, from.x, lay.rows[0].y + 2);
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      for (let k = 1; k <= 8; k++) await page.mouse.move(start.x, start.y + ((end.y - start.y) * k) / 8);
      await page.mouse.up();
      const want = [ids[2], ids[0], ids[1], ids[3]];
      same((await layout(page)).rows.map((r) => r.id), want, "new order on screen at once");
      // Past the page's 2 s hold the order comes from the plug-in's own events.
      await page.waitForTimeout(2300);
      same((await layout(page)).rows.map((r) => r.id), want, "the order the plug-in reports");
      same((await layout(page)).rows.map((r) => r.rank), [1, 2, 3, 4], "ranks follow");
    },
  },
  {
    name: "bridge: renaming mics through the plug-in; a name with markup shows literally",
    async run({ page, open, host }) {
      await resetHost(host);
      await open();
      const lay = await fourRows(page);
      // Within the 40 characters a name may have.
      const markup = "<img src=x onerror=__hacked=1><b>G</b>";
      const rename = async (row, typed) => {
        const p = await canvasPoint(page, centre(lay.rows[row].nameArea).x, centre(lay.rows[row].nameArea).y);
        await page.mouse.dblclick(p.x, p.y);
        await page.fill("#renameBox", typed);
        await page.keyboard.press("Enter");
      };
      await rename(1, markup);
      await until(async () => { const names = (await layout(page)).rows.map((r) => r.name); return names[1] === markup || { ok: false, names }; },
        "the other mic's new name in the plug-in's events");
      same(await page.evaluate(() => window.__hacked === undefined && document.querySelectorAll("img, b").length === 0), true,
        "no markup became elements");
      await rename(3, "Lectern");
      await until(async () => (await layout(page)).rows[3].name === "Lectern", "a plain name");
      await rename(3, "");
      await until(async () => (await layout(page)).rows[3].name === "Channel 4", "an emptied name shows Channel n");
    },
  },
  {
    name: "bridge: screenshots with live mics at 100 % and 200 %",
    async run({ page, open, host, outDir }) {
      await resetHost(host);
      await open();
      await fourRows(page);
      await page.waitForTimeout(3000);
      await page.screenshot({ path: path.join(outDir, "bridge-overview-100.png") });
      await page.click("#btnOwn");
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(outDir, "bridge-page-100.png") });
      await page.setViewportSize({ width: 1440, height: 880 });
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(outDir, "bridge-page-200.png") });
      await page.click("#btnAll");
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(outDir, "bridge-overview-200.png") });
    },
  },
];
