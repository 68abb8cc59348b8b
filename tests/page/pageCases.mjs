// The page cases: each opens a fresh page and checks one behaviour against the
// figures the page must show or the commands it must send. "mock: true" marks
// the cases that drive the stand-in native side.
import path from "node:path";

export function same(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want))
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}
export function near(got, want, what, tol = 1e-6) {
  if (!(Math.abs(got - want) <= tol)) throw new Error(`${what}: got ${got}, want ${want}`);
}

export const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
export const attr = (page, sel, name) => page.$eval(sel, (e, n) => e.getAttribute(n), name);
export const visible = (page, sel) => page.$eval(sel, (e) => !e.hidden && getComputedStyle(e).display !== "none");
const calls = (page, name) => page.evaluate((n) => window.__qlMock.callsOf(n), name);
const clearCalls = (page) => page.evaluate(() => window.__qlMock.clear());
const settle = (page) => page.waitForTimeout(30);

const quietMeters = { inRms: -1200, outRms: -1200, inPk: -1200, outPk: -1200, removed: 0, t60: 0,
  notches: 0, cpu: 0, latency: 0, latencyMs: 0, linkN: 0 };
function meters(page, ev, times = 1) {
  return page.evaluate(([ev, n]) => {
    for (let i = 0; i < n; i++) window.__qlMock.emit("meters", ev);
  }, [{ ...quietMeters, ...ev }, times]);
}
function group(page, ev, times = 1) {
  return page.evaluate(([ev, n]) => {
    for (let i = 0; i < n; i++) window.__qlMock.emit("group", ev);
  }, [ev, times]);
}
export const layout = (page) => page.evaluate(() => window.qlOverviewLayout());

// Four mics on one Automix number; this page's own mic is place 0.
function fourMics(overrides = {}) {
  const names = overrides.names || ["Moderator", "Guest", "", "Lectern"];
  const g = overrides.g ?? 1;
  return {
    g, me: 0,
    m: names.map((name, k) => ({
      p: k, id: 11 + k, n: k + 1, g: (overrides.groups || [])[k] ?? g, name,
      col: ["#c9a23f", "#3f8fd2", "", "#8a5fc9"][k], i: -200 - 40 * k, o: -230 - 40 * k, c: 800,
      mu: 0, pr: 0, sd: -24, by: 0, a: (overrides.gains || [0, -150, -150, -300])[k],
    })),
  };
}

// A design point of the graph canvas in window coordinates.
export function canvasPoint(page, x, y) {
  return page.evaluate(([x, y]) => {
    const c = document.getElementById("graph");
    const r = c.getBoundingClientRect();
    return { x: r.left + (x * r.width) / c.offsetWidth, y: r.top + (y * r.height) / c.offsetHeight };
  }, [x, y]);
}
export const centre = (b) => ({ x: b.x + b.w / 2, y: b.y + b.h / 2 });
async function clickCanvas(page, box, opts) {
  const p = await canvasPoint(page, centre(box).x, centre(box).y);
  await page.mouse.click(p.x, p.y, opts);
}

export async function elementCentre(page, sel) {
  const b = await page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  return { x: b.x + b.w / 2, y: b.y + b.h / 2 };
}

// A voice-like history, the same on every run.
function voiceEvent(k) {
  const talk = Math.sin(k / 19) > -0.2;
  const level = talk ? -20 + 6 * Math.sin(k / 2.3) + 3 * Math.sin(k / 0.7) : -55 + 2 * Math.sin(k);
  const removed = talk ? -3 - Math.abs(2 * Math.sin(k / 3)) : -16;
  return { inRms: Math.round(level * 10), outRms: Math.round((level + removed) * 10),
    inPk: Math.round((level + 7) * 10), outPk: Math.round((level + removed + 7) * 10),
    removed: Math.round(removed * 10), t60: 84, notches: 0, cpu: 34, latency: 0, latencyMs: 0, linkN: 0 };
}
async function fillOwnGraph(page) {
  for (let k = 0; k < 240; k++) await page.evaluate((ev) => window.__qlMock.emit("meters", ev), voiceEvent(k));
}
async function fillOverview(page) {
  const base = fourMics({ names: ["Moderator", "Guest <b>left</b>", "", "Lectern with a rather long name"] });
  for (let k = 0; k < 240; k++) {
    const ev = JSON.parse(JSON.stringify(base));
    ev.m.forEach((row, j) => {
      const talking = Math.sin(k / 23 + j * 1.6) > 0.3;
      const level = talking ? -20 + 4 * Math.sin(k / 2 + j) : -50 + 2 * Math.sin(k + j);
      row.i = Math.round(level * 10);
      row.o = Math.round((talking ? level - 2 : level - 18) * 10);
      row.a = talking ? 0 : -180;
    });
    ev.m[2].mu = 1;
    ev.m[3].pr = 2;
    await page.evaluate((e) => window.__qlMock.emit("group", e), ev);
  }
  await meters(page, { linkN: 4, inRms: -250, outRms: -280, t60: 84 });
}

export const cases = [
  {
    name: "fit and zoom label follow the window",
    async run({ page, open }) {
      await open();
      const table = [
        { w: 720, h: 440, label: "100%", transform: "none" },
        { w: 1080, h: 660, label: "150%", transform: "matrix(1.5, 0, 0, 1.5, 0, 0)" },
        { w: 725, h: 445, label: "101%", transform: "none" },
        { w: 1440, h: 880, label: "200%", transform: "matrix(2, 0, 0, 2, 0, 0)" },
        { w: 540, h: 400, label: "75%", transform: "matrix(0.75, 0, 0, 0.75, 0, 0)" },
      ];
      for (const row of table) {
        await page.setViewportSize({ width: row.w, height: row.h });
        await settle(page);
        same(await text(page, "#zoom"), row.label, `label at ${row.w} x ${row.h}`);
        same(await page.$eval("#app", (e) => getComputedStyle(e).transform), row.transform, `scale at ${row.w} x ${row.h}`);
      }
      await page.setViewportSize({ width: 720, height: 440 });
      await page.evaluate(() => window.qlZoom(1.25));
      same(await text(page, "#zoom"), "125%", "label with a native zoom of 1.25");
    },
  },
  {
    name: "zoom menu offers the five sizes and asks the editor for one",
    mock: true,
    async run({ page, open }) {
      await open();
      same(await attr(page, "#zoom", "title"), "Window size -- click to choose", "tooltip");
      await page.click("#zoom");
      same(await page.$$eval("#zoomMenu .item", (e) => e.map((x) => x.textContent)), ["75%", "100%", "125%", "150%", "200%"], "menu");
      await page.click("#zoomMenu .item:nth-child(3)");
      same(await calls(page, "setZoom"), [[125]], "setZoom calls");
      same(await visible(page, "#zoomMenu"), false, "menu closed after a choice");
      await page.click("#zoom");
      await page.mouse.click(100, 200);
      same(await visible(page, "#zoomMenu"), false, "menu closed by a click elsewhere");
    },
  },
  {
    name: "texts before the first meters event, version and place",
    mock: true,
    async run({ page, open }) {
      await open();
      same(await text(page, "#latency"), "0 ms latency", "latency");
      same(await text(page, "#room"), "—", "room");
      same(await text(page, "#feedback"), "watching", "feedback");
      same(await page.$$eval(".mval", (e) => e.map((x) => x.textContent)), ["−∞", "−∞", "0.0"], "meter values");
      same(await text(page, "#cpu"), "CPU —", "cpu");
      same(await text(page, "#hint"), "Slide Clean up for more, down for less.", "default hint");
      same(await text(page, "#version"), "v1.0.0", "version");
      await page.waitForFunction(() => document.getElementById("version").title !== "");
      same(await attr(page, "#version", "title"),
        "Quillane 1.0.0 · runs in browser, process 0 · 4 Quillane 1.0.0 mics in that process", "place tooltip");
      same(await page.evaluate(() => window.__quillanePlace.here), 4, "__quillanePlace");
      same((await calls(page, "getZoom")).length, 1, "getZoom once at load");
    },
  },
  {
    name: "fonts load, and every embedded face is used",
    async run({ page, open }) {
      const failedFonts = [];
      page.on("response", (r) => { if (r.url().endsWith(".woff2") && r.status() !== 200) failedFonts.push(r.url()); });
      await open();
      await page.waitForFunction(() => Array.from(document.fonts).filter((f) => f.status === "loaded").length === 6);
      const faces = await page.evaluate(() => Array.from(document.fonts).map((f) => `${f.family.replace(/"/g, "")} ${f.weight} ${f.status}`).sort());
      same(faces, ["Barlow 400 loaded", "Barlow 500 loaded", "Barlow 600 loaded", "Barlow Semi Condensed 400 loaded",
        "Barlow Semi Condensed 500 loaded", "Barlow Semi Condensed 600 loaded"], "faces");
      same(failedFonts, [], "font requests that failed");
    },
  },
  {
    name: "Automix button cycles Off, 1 to 4, Off, with its texts",
    mock: true,
    async run({ page, open }) {
      await open();
      same(await text(page, "#btnAutomix"), "Automix", "off text");
      await page.click("#btnAutomix");
      same(await page.evaluate(() => window.__qlMock.slider("link")), 1, "link after one click");
      same(await text(page, "#btnAutomix"), "Automix 1 · 1 mic", "alone");
      same(await attr(page, "#btnAutomix", "title"), "No other live Quillane on Link 1 yet", "alone tooltip");
      same(await page.$eval("#btnAutomix", (e) => e.className), "btn automix on", "alone look");
      await meters(page, { linkN: 3 });
      same(await text(page, "#btnAutomix"), "Automix 1 · 3", "linked");
      same(await attr(page, "#btnAutomix", "title"), "Linked: 3 Quillane inserts on Link 1", "linked tooltip");
      same(await page.$eval("#btnAutomix", (e) => e.className), "btn automix linked", "linked look");
      const minWidth = await page.$eval("#btnAutomix", (e) => e.getBoundingClientRect().width);
      if (minWidth < 128) throw new Error(`linked button ${minWidth} px wide`);
      await page.click("#btnAutomix");
      await page.click("#btnAutomix");
      same(await page.evaluate(() => window.__qlMock.slider("link")), 3, "three clicks from Off");
      same(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--grp").trim()), "#b9a3f0", "page colour of number 3");
      await page.click("#btnAutomix");
      await page.click("#btnAutomix");
      same(await page.evaluate(() => window.__qlMock.slider("link")), 0, "fifth click");
      same(await text(page, "#btnAutomix"), "Automix", "back to off");
      const gestures = await page.evaluate(() => window.__qlMock.relayLog.filter((r) => r.name === "link" && r.eventType !== "requestInitialUpdate").map((r) => r.eventType));
      same(gestures.slice(0, 3), ["sliderDragStarted", "valueChanged", "sliderDragEnded"], "one gesture per click");
    },
  },
  {
    name: "Riz Ivazov and Bypass follow the Automix number; Ensemble disables Riz Ivazov",
    mock: true,
    async run({ page, open }) {
      await open();
      await page.click("#btnRustle");
      same(await page.evaluate(() => window.__qlMock.toggle("rustle")), true, "rustle on");
      same(await calls(page, "setGroupRustle"), [], "no group call with Automix off");
      await page.evaluate(() => window.__qlMock.setSlider("link", 2));
      await page.click("#btnRustle");
      same(await calls(page, "setGroupRustle"), [[false]], "group call with Automix on");
      await page.click("#btnBypass");
      same(await calls(page, "setGroupBypass"), [[true]], "bypass reaches the number");
      same(await page.$eval("#btnBypass", (e) => e.classList.contains("on")), true, "bypass look");
      await page.click("#btnBypass", { modifiers: ["Alt"] });
      same(await page.evaluate(() => window.__qlMock.toggle("bypass")), false, "alt-click still toggles");
      same(await calls(page, "setGroupBypass"), [[true]], "alt-click keeps it to this mic");
      await page.click("#btnEnsemble");
      same(await page.evaluate(() => window.__qlMock.toggle("group")), true, "ensemble on");
      same(await page.$eval("#btnRustle", (e) => e.disabled), true, "rustle disabled");
      await page.click("#btnRustle", { force: true });
      same(await page.evaluate(() => window.__qlMock.toggle("rustle")), false, "disabled rustle cannot be clicked");
      await page.click("#btnEnsemble");
      same(await page.evaluate(() => window.__qlMock.toggle("group")), true, "clicking the active algorithm does nothing");
      await page.click("#btnLive");
      same(await page.evaluate(() => window.__qlMock.toggle("group")), false, "live");
      await page.hover("#btnLive");
      same(await text(page, "#hint"), "Live: for a single mic, a speaker or singer. 0 ms latency.", "hint on hover");
      await page.mouse.move(100, 200);
      same(await text(page, "#hint"), "Slide Clean up for more, down for less.", "hint restored");
    },
  },
  {
    name: "Clean drag: 95 design px up from 0 % gives 50 %, 7.5 % with Shift, at any zoom",
    mock: true,
    async run({ page, open }) {
      await open();
      const table = [
        { w: 720, h: 440, shift: false, want: 50 },
        { w: 720, h: 440, shift: true, want: 7.5 },
        { w: 1440, h: 880, shift: false, want: 50 },
      ];
      for (const row of table) {
        await page.setViewportSize({ width: row.w, height: row.h });
        await page.evaluate(() => window.__qlMock.setSlider("amount", 0));
        await settle(page);
        const s = row.w / 720;
        const cap = await elementCentre(page, "#cleanCap");
        await page.mouse.move(cap.x, cap.y);
        if (row.shift) await page.keyboard.down("Shift");
        await page.mouse.down();
        for (let k = 1; k <= 5; k++) await page.mouse.move(cap.x, cap.y - (95 * s * k) / 5);
        await page.mouse.up();
        if (row.shift) await page.keyboard.up("Shift");
        near(await page.evaluate(() => window.__qlMock.slider("amount")), row.want, `Clean at ${row.w} px, shift ${row.shift}`, 0.051);
        same(await text(page, "#cleanValue"), Math.round(row.want) + " %", "value text");
      }
      // A press on the track away from the cap jumps there first.
      await page.setViewportSize({ width: 720, height: 440 });
      await settle(page);
      const track = await page.$eval("#cleanTrack", (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, bottom: r.bottom }; });
      await page.mouse.click(track.x, track.bottom - 1 - 10 - 0.25 * 190);
      near(await page.evaluate(() => window.__qlMock.slider("amount")), 25, "jump to the pressed place", 0.6);
    },
  },
  {
    name: "Clean wheel, keys and double-click, each one gesture",
    mock: true,
    async run({ page, open }) {
      await open();
      const c = await elementCentre(page, ".ctitle");
      const table = [
        { act: () => page.mouse.wheel(0, -100), want: 51 },
        { act: async () => { await page.keyboard.down("Shift"); await page.mouse.wheel(0, -100); await page.keyboard.up("Shift"); }, want: 50.2 },
        { act: () => page.mouse.wheel(0, 100), want: 49 },
        { act: () => page.keyboard.press("ArrowUp"), want: 51 },
        { act: () => page.keyboard.press("ArrowRight"), want: 51 },
        { act: () => page.keyboard.press("ArrowLeft"), want: 49 },
        { act: () => page.keyboard.press("Shift+ArrowDown"), want: 49.8 },
        { act: () => page.keyboard.press("PageUp"), want: 60 },
        { act: () => page.keyboard.press("PageDown"), want: 40 },
        { act: () => page.mouse.dblclick(c.x, c.y), want: 80 },
      ];
      for (const [k, row] of table.entries()) {
        await page.evaluate(() => window.__qlMock.setSlider("amount", 50));
        await page.focus("#clean");
        await page.mouse.move(c.x, c.y);
        await clearCalls(page);
        await row.act();
        await settle(page);
        near(await page.evaluate(() => window.__qlMock.slider("amount")), row.want, `step ${k}`, 1e-6);
        const log = await page.evaluate(() => window.__qlMock.relayLog.filter((r) => r.name === "amount").map((r) => r.eventType));
        same(log.filter((e) => e === "sliderDragStarted").length, 1, `gestures of step ${k}`);
        same(log[log.length - 1], "sliderDragEnded", `gesture of step ${k} ended`);
      }
      await page.evaluate(() => window.__qlMock.setSlider("amount", 100));
      await page.keyboard.press("PageUp");
      same(await page.evaluate(() => window.__qlMock.slider("amount")), 100, "clamped at the top");
    },
  },
  {
    name: "meter ballistics and strip texts",
    mock: true,
    async run({ page, open }) {
      await open();
      const bar = (id) => page.$eval(`#${id} .mbar`, (e) => parseInt(e.style.height, 10));
      const peak = (id) => page.$eval(`#${id} .mpeak`, (e) => [parseInt(e.style.bottom, 10), e.style.visibility]);
      // Removal of 12 dB for one event, then none: 12/40 of the bar, closing by a quarter each event.
      await meters(page, { removed: -120 });
      same(await bar("meterGr"), 70, "removal bar at -12 dB");
      same(await text(page, "#meterGr .mval"), "−12.0", "removal text");
      await meters(page, { removed: 0 });
      same(await bar("meterGr"), 52, "removal after one event (-9 dB)");
      await meters(page, { removed: 0 });
      same(await bar("meterGr"), 39, "removal after two events (-6.75 dB)");
      // An input step from -20 to -60 dB: RMS falls 1.2 dB, the peak 0.4 dB per event.
      await meters(page, { inRms: -200, inPk: -200 });
      same(await bar("meterIn"), 155, "input bar at -20 dB");
      same(await peak("meterIn"), [153, "visible"], "input peak at -20 dB");
      await meters(page, { inRms: -600, inPk: -600 });
      same(await text(page, "#meterIn .mval"), "−21.2", "input after one event");
      same(await peak("meterIn"), [152, "visible"], "peak after one event (-20.4 dB)");
      await meters(page, { inRms: -600, inPk: -600 }, 32);
      same(await text(page, "#meterIn .mval"), "−59.6", "input after 33 events");
      await meters(page, { inRms: -600, inPk: -600 });
      same(await text(page, "#meterIn .mval"), "−60.0", "input reaches -60 dB");
      same(await bar("meterIn"), 0, "empty bar at -60 dB");
      await meters(page, { inRms: -600, inPk: -600 }, 120);
      same(await peak("meterIn"), [0, "hidden"], "peak hidden at -60 dB");

      const strip = [
        { ev: { t60: 123, notches: 1 }, room: "1.23 s", feedback: "1 ring held", amber: true },
        { ev: { t60: 84, notches: 3 }, room: "0.84 s", feedback: "3 rings held", amber: true },
        { ev: { t60: 0, notches: 0 }, room: "0.00 s", feedback: "watching", amber: false },
      ];
      for (const row of strip) {
        await meters(page, row.ev);
        same(await text(page, "#room"), row.room, "room");
        same(await text(page, "#feedback"), row.feedback, "feedback");
        same(await page.$eval("#feedback", (e) => e.classList.contains("amber")), row.amber, "amber");
      }
      await meters(page, { latency: 96, latencyMs: 2 });
      same(await text(page, "#latency"), "2 ms latency", "latency from latencyMs");
      await page.evaluate(() => window.__qlMock.emit("meters", { inRms: -200, latency: 144 }));
      same(await text(page, "#latency"), "3 ms latency", "latency from samples");
      same((await text(page, "#cpu")).startsWith("CPU "), true, "cpu text shown");
    },
  },
  {
    name: "cpu figure is the mean over about a second",
    mock: true,
    async run({ page, open }) {
      await page.clock.install();
      await open();
      await meters(page, { cpu: 52 });
      same(await text(page, "#cpu"), "CPU 5.2 %", "first figure");
      await meters(page, { cpu: 20 });
      await page.clock.runFor(500);
      await meters(page, { cpu: 40 });
      same(await text(page, "#cpu"), "CPU 5.2 %", "held within the second");
      await page.clock.runFor(600);
      await meters(page, { cpu: 60 });
      same(await text(page, "#cpu"), "CPU 4.0 %", "mean of the second");
    },
  },
  {
    name: "overview rows: names as text, Channel n for an empty name, long names shortened",
    mock: true,
    async run({ page, open }) {
      await open();
      const markup = "<img src=x onerror=\"window.__hacked=1\"><b>Bold</b>";
      await group(page, fourMics({ names: ["", markup, "x".repeat(50), "Lectern"] }));
      await settle(page);
      same(await visible(page, "#viewSwitch"), true, "view switch shown");
      same(await visible(page, "#legendGroup"), true, "group legend");
      const rows = (await layout(page)).rows;
      same(rows.map((r) => r.name), ["Channel 1", markup, "x".repeat(50), "Lectern"], "names");
      same(await page.evaluate(() => window.__hacked === undefined && document.querySelectorAll("img, b").length === 0), true, "no markup became elements");
      const nameBox = rows[1].nameArea;
      const p = await canvasPoint(page, centre(nameBox).x, centre(nameBox).y);
      await page.mouse.dblclick(p.x, p.y);
      same(await visible(page, "#renameBox"), true, "rename box open");
      same(await page.$eval("#renameBox", (e) => e.value), markup, "rename box shows the name literally");
      same(await page.evaluate(() => window.__hacked === undefined && document.querySelectorAll("img, b").length === 0), true, "still no markup elements");
      await page.keyboard.press("Escape");
      same(await calls(page, "setMicNameOf"), [], "escape cancels");
      // The long name is shortened with an ellipsis to the 64 px of the name column.
      const label = rows[2].label;
      same(label.endsWith("…") && label.length < 50, true, `shortened label ${label}`);
      const width = await page.evaluate((t) => {
        const c = document.createElement("canvas").getContext("2d");
        c.font = '500 12px "Barlow", sans-serif';
        return c.measureText(t).width;
      }, label);
      if (width > 64) throw new Error(`shortened name is ${width} px wide`);
      same(rows[3].label, "Lectern", "a short name is left whole");
    },
  },
  {
    name: "overview rename sends the name to the right mic",
    mock: true,
    async run({ page, open }) {
      await open();
      await group(page, fourMics());
      await settle(page);
      const rows = (await layout(page)).rows;
      const rename = async (row, typed) => {
        const p = await canvasPoint(page, centre(rows[row].nameArea).x, centre(rows[row].nameArea).y);
        await page.mouse.dblclick(p.x, p.y);
        same(await page.$eval("#renameBox", (e) => e.placeholder), `Channel ${row + 1}`, "placeholder");
        await page.fill("#renameBox", typed);
        await page.keyboard.press("Enter");
      };
      await rename(1, "Guest left");
      same(await calls(page, "setMicNameOf"), [[1, 12, "Guest left"]], "another mic");
      await rename(0, "Host");
      same(await calls(page, "setMicName"), [["Host"]], "own mic");
      same(await page.$eval("#renameBox", (e) => e.maxLength), 40, "40 characters at most");
    },
  },
  {
    name: "dragging the third row to the top sends the new order and holds it",
    mock: true,
    async run({ page, open }) {
      await open();
      await group(page, fourMics());
      await settle(page);
      const rows = (await layout(page)).rows;
      const from = centre(rows[2].nameArea);
      const start = await canvasPoint(page, from.x, from.y);
      const end = await canvasPoint(page, from.x, rows[0].y + 2);
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      for (let k = 1; k <= 8; k++) await page.mouse.move(start.x, start.y + ((end.y - start.y) * k) / 8);
      await page.mouse.up();
      same(await calls(page, "setMicOrder"), [[[[2, 13], [0, 11], [1, 12], [3, 14]]]], "order sent");
      await group(page, fourMics());
      same((await layout(page)).rows.map((r) => r.id), [13, 11, 12, 14], "new order held before the event agrees");
      same(await calls(page, "setMicNameOf"), [], "a drag is not a rename");
    },
  },
  {
    name: "overview commands: chip menu, mute, weight and depth",
    mock: true,
    async run({ page, open }) {
      await open();
      await group(page, fourMics());
      await settle(page);
      let lay = await layout(page);
      // Chip menu.
      await clickCanvas(page, lay.rows[1].chip);
      same(await page.$$eval("#chipMenu .item", (e) => e.map((x) => x.textContent)), ["Automix 1", "Automix 2", "Automix 3", "Automix 4", "Off"], "menu");
      same(await page.$$eval("#chipMenu .item.current", (e) => e.map((x) => x.textContent)), ["Automix 1"], "current number marked");
      await page.click("#chipMenu .item:nth-child(3)");
      same(await calls(page, "setMicGroup"), [[1, 12, 3]], "number chosen");
      same(await visible(page, "#chipMenu"), false, "menu closed");
      // Mute: another mic by command, the own one through the relay.
      await clickCanvas(page, lay.rows[1].mute);
      same(await calls(page, "setMicMute"), [[1, 12, true]], "mute another mic");
      await group(page, fourMics());
      same(await page.evaluate(() => window.qlOverviewLayout().rows[1].name), "Guest", "row still there");
      await clickCanvas(page, lay.rows[0].mute);
      same(await page.evaluate(() => window.__qlMock.toggle("mute")), true, "own mute through the relay");
      same(await calls(page, "setMicMute"), [[1, 12, true]], "no command for the own mute");
      same(await visible(page, "#mutedTag"), false, "MUTED tag hidden in the overview");
      await page.click("#btnOwn");
      same(await visible(page, "#mutedTag"), true, "MUTED tag in This mic");
      await page.click("#btnAll");
      // Weight: three quarters along the track is +3 dB.
      lay = await layout(page);
      const w = lay.rows[3].weight;
      let p = await canvasPoint(page, 123 + 48, centre(w).y);
      await page.mouse.click(p.x, p.y);
      same(await calls(page, "setMicWeight"), [[3, 14, 3]], "weight of another mic");
      same(await text(page, "#hint"), "Weight Lectern: +3 dB", "weight hint");
      await page.mouse.dblclick(p.x, p.y);
      same((await calls(page, "setMicWeight")).pop(), [3, 14, 0], "double-click sets 0");
      same(await text(page, "#hint"), "Weight Lectern: 0 dB (everyone equal)", "weight hint at 0");
      p = await canvasPoint(page, 123 + 16, centre(lay.rows[0].weight).y);
      await page.mouse.click(p.x, p.y);
      same(await page.evaluate(() => window.__qlMock.slider("weight")), -3, "own weight through the relay");
      // Depth: the middle of the track is -24 dB, the right end -12 dB.
      const d = lay.depth[0];
      p = await canvasPoint(page, 123 + 32, centre(d).y);
      await page.mouse.click(p.x, p.y);
      same((await calls(page, "setGroupDepth")).pop(), [1, -24], "depth at the middle");
      same(await text(page, "#hint"), "Safeguard depth, Automix 1: −24 dB (the room while nobody talks), the default", "depth hint");
      p = await canvasPoint(page, 123 + 64, centre(d).y);
      await page.mouse.click(p.x, p.y);
      same((await calls(page, "setGroupDepth")).pop(), [1, -12], "depth at the right end");
      await page.mouse.move(p.x, p.y);
      await page.mouse.wheel(0, 100);
      same((await calls(page, "setGroupDepth")).pop(), [1, -13], "wheel moves the depth by 1");
    },
  },
  {
    name: "commands to other mics show at once and fall back to the reported state after 1.5 s",
    mock: true,
    async run({ page, open }) {
      await page.clock.install();
      await open();
      await group(page, fourMics());
      const lay = await layout(page);
      await clickCanvas(page, lay.rows[1].mute);
      const p = await canvasPoint(page, 123 + 64, centre(lay.rows[2].weight).y);
      await page.mouse.click(p.x, p.y);
      const state = async () => (await layout(page)).rows.map((r) => [r.muted, r.weightDb]).slice(1, 3);
      await group(page, fourMics());
      same(await state(), [[true, 0], [false, 6]], "wishes shown while the events still report the old state");
      await page.clock.runFor(1600);
      await group(page, fourMics());
      same(await state(), [[false, 0], [false, 0]], "reported state after 1.5 s");
    },
  },
  {
    name: "priority holds until another mic is more than 2 dB louder; none below -10 dB",
    mock: true,
    async run({ page, open }) {
      await open();
      const two = (a0, a1) => ({ g: 1, me: 0, m: [
        { p: 0, id: 11, n: 1, g: 1, name: "A", col: "", i: -200, o: -200, c: 800, mu: 0, pr: 0, sd: -24, by: 0, a: a0 },
        { p: 1, id: 12, n: 2, g: 1, name: "B", col: "", i: -300, o: -300, c: 800, mu: 0, pr: 0, sd: -24, by: 0, a: a1 },
      ] });
      const prio = async () => (await layout(page)).rows.filter((r) => r.priority).map((r) => r.name);
      await group(page, two(-30, -40), 40);
      same(await prio(), ["A"], "the louder mic");
      await group(page, two(-30, -20), 40);
      same(await prio(), ["A"], "1 dB louder is not enough");
      await group(page, two(-30, 0), 40);
      same(await prio(), ["B"], "3 dB louder takes it");
      same((await layout(page)).lanes, [{ g: 1, on: false }], "Safeguard off while a mic has priority");
      await group(page, two(-120, -150), 40);
      same(await prio(), [], "nobody below -10 dB");
      same((await layout(page)).lanes, [{ g: 1, on: true }], "Safeguard on");
    },
  },
  {
    name: "Safeguard strip: 18 px for one lane, 30 px for numbers 1 and 3; empty event hides the overview",
    mock: true,
    async run({ page, open }) {
      await open();
      await group(page, fourMics());
      same((await layout(page)).safeguardHeight, 18, "one lane");
      await group(page, fourMics({ groups: [1, 3, 1, 3] }));
      same((await layout(page)).safeguardHeight, 30, "two lanes");
      same((await layout(page)).lanes.map((l) => l.g), [1, 3], "lanes");
      await group(page, { g: 0, me: 0, m: [] });
      same(await visible(page, "#viewSwitch"), false, "view switch hidden");
      same(await visible(page, "#legendOwn"), true, "own legend back");
    },
  },
  {
    name: "Clean across the Automix number: group command, note and peer marks",
    mock: true,
    async run({ page, open }) {
      await open();
      await group(page, fourMics({ groups: [1, 1, 1, 2] }));
      await settle(page);
      same(await text(page, "#cleanNote"), "3 mics move", "note at rest");
      same(await page.$$eval("#peerMarks i", (e) => e.length), 2, "a mark per other mic of the number");
      const c = await elementCentre(page, ".ctitle");
      await page.mouse.move(c.x, c.y);
      await page.mouse.wheel(0, -100);
      await page.mouse.wheel(0, -100);
      await page.keyboard.down("Shift");
      await page.mouse.wheel(0, -100);
      await page.keyboard.up("Shift");
      same(await calls(page, "setGroupClean"), [[10, true], [10, true], [2, true]], "deltas in tenths");
      same(await text(page, "#cleanNote"), "3 mics  +2.2 %", "note during the move");
      await page.click("#btnOwn");
      await page.mouse.move(c.x, c.y);
      await page.mouse.wheel(0, -100);
      same((await calls(page, "setGroupClean")).length, 3, "This mic moves only this mic");
      same(await text(page, "#cleanNote"), "this mic only", "note in This mic");
    },
  },
  {
    name: "uncaught page errors are logged to the editor",
    mock: true,
    async run({ page, open }) {
      await open();
      await page.evaluate(() => { const s = document.createElement("script"); s.textContent = "throw new Error('boom')"; document.body.appendChild(s); });
      await settle(page);
      const logged = (await calls(page, "log")).map((a) => a[0]);
      if (!logged.some((t) => /^error: (Uncaught )?Error: boom \(.*:1\)$/.test(t))) throw new Error("logged: " + JSON.stringify(logged));
    },
    allowErrors: true,
  },
  {
    name: "screenshots at 100 % and 200 %",
    mock: true,
    async run({ page, open, outDir }) {
      await open();
      await page.evaluate(() => window.__qlMock.setSlider("link", 1));
      await fillOwnGraph(page);
      await page.screenshot({ path: path.join(outDir, "page-100.png") });
      await page.setViewportSize({ width: 1440, height: 880 });
      await settle(page);
      await fillOwnGraph(page);
      await page.screenshot({ path: path.join(outDir, "page-200.png") });
    },
  },
  {
    name: "screenshot of the overview with four mics",
    mock: true,
    async run({ page, open, outDir }) {
      await open();
      await page.evaluate(() => window.__qlMock.setSlider("link", 1));
      await fillOverview(page);
      await page.screenshot({ path: path.join(outDir, "overview-4-mics.png") });
      await page.setViewportSize({ width: 1440, height: 880 });
      await settle(page);
      await fillOverview(page);
      await page.screenshot({ path: path.join(outDir, "overview-4-mics-200.png") });
    },
  },
];
