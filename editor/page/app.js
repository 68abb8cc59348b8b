// The editor page: header controls, Clean, strip, meters, the own level graph and
// the Automix overview of every mic in the host process. The page talks to the
// plug-in only through the parameter relays, the native functions and the
// "meters" and "group" events; it never polls.
import * as Juce from "./juce/index.js";

// ---------------------------------------------------------------- helpers

const $ = (id) => document.getElementById(id);
const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
const now = () => performance.now();
const MINUS = "\u2212";
const DOT = "\u00b7";
const num = (v, fallback) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

const GROUPS = {
  1: { hex: "#7fd1a8", rgb: "127,209,168", hi: "#97dcb8", ink: "#0c1a13" },
  2: { hex: "#86b9ee", rgb: "134,185,238", hi: "#a0c9f2", ink: "#0b1622" },
  3: { hex: "#b9a3f0", rgb: "185,163,240", hi: "#c9b8f4", ink: "#160f24" },
  4: { hex: "#ee9fc0", rgb: "238,159,192", hi: "#f3b6cf", ink: "#240e18" },
};
const groupColour = (g) => GROUPS[g] || null;
const rgba = (g, a) => `rgba(${GROUPS[g].rgb},${a})`;

const LABEL_FONT = '"Barlow", sans-serif';
const NUM_FONT = '"Barlow Semi Condensed", "Barlow", sans-serif';
const font = (weight, size, numeric) => `${weight} ${size}px ${numeric ? NUM_FONT : LABEL_FONT}`;

const DESIGN_W = 720;
const DESIGN_H = 440;
const DEFAULT_HINT = "Slide Clean up for more, down for less.";
const WISH_MS = 1500;
const ORDER_HOLD_MS = 2000;
const MOVE_NOTE_MS = 900;
const POINTS = 240;

// A level in dB as the meters show it: "−∞" at -99 dB or lower, else one decimal.
function dbText(v) {
  if (v <= -99) return MINUS + "\u221e";
  return (v < -0.05 ? MINUS : "") + Math.abs(v).toFixed(1);
}
const signedText = (v) => (v === 0 ? "0" : (v > 0 ? "+" : MINUS) + Math.abs(v));

// ---------------------------------------------------------------- native side

const relays = {
  amount: Juce.getSliderState("amount"),
  link: Juce.getSliderState("link"),
  weight: Juce.getSliderState("weight"),
};
const toggles = {
  group: Juce.getToggleState("group"),
  rustle: Juce.getToggleState("rustle"),
  bypass: Juce.getToggleState("bypass"),
  mute: Juce.getToggleState("mute"),
};

function normalised(state) {
  const v = state.getNormalisedValue();
  return Number.isFinite(v) ? clamp(v, 0, 1) : 0;
}
const isOn = (name) => !!toggles[name].getValue();
const ownNumber = () => Math.round(normalised(relays.link) * 4);

// A whole change as one gesture, so the host sees one undoable step.
function setAsGesture(state, v) {
  state.sliderDragStarted();
  state.setNormalisedValue(clamp(v, 0, 1));
  state.sliderDragEnded();
}

const nativeNames = [
  "getInfo", "getPlace", "setZoom", "getZoom", "log", "setMicName", "setMicNameOf", "setMicOrder",
  "setMicGroup", "setGroupClean", "setGroupRustle", "setGroupBypass", "setGroupDepth", "setMicMute",
  "setMicWeight",
];
const natives = {};
for (const name of nativeNames) natives[name] = Juce.getNativeFunction(name);

// Commands go out without waiting: the events confirm them.
function send(name, ...args) {
  try {
    const p = natives[name](...args);
    if (p && typeof p.catch === "function") p.catch(() => {});
    return p;
  } catch (e) {
    return Promise.resolve(undefined);
  }
}

function reportError(message, file, line) {
  const base = String(file || "").split("/").pop();
  send("log", `error: ${message} (${base}:${line || 0})`);
}
window.addEventListener("error", (e) => reportError(e.message, e.filename, e.lineno));
window.addEventListener("unhandledrejection", (e) => {
  const r = e.reason;
  reportError(r && r.message ? r.message : String(r), r && r.fileName, r && r.lineNumber);
});

// ---------------------------------------------------------------- elements

const el = {
  app: $("app"), pulse: $("pulse"), live: $("btnLive"), ensemble: $("btnEnsemble"),
  automix: $("btnAutomix"), automixText: $("automixText"), rustle: $("btnRustle"), bypass: $("btnBypass"),
  latency: $("latency"), room: $("room"), feedback: $("feedback"),
  legendOwn: $("legendOwn"), legendGroup: $("legendGroup"), swPrio: $("swPrio"), swSafe: $("swSafe"),
  graphArea: $("graphArea"), canvas: $("graph"), mutedTag: $("mutedTag"), viewSwitch: $("viewSwitch"),
  btnAll: $("btnAll"), btnOwn: $("btnOwn"), rename: $("renameBox"), chipMenu: $("chipMenu"),
  meterIn: $("meterIn"), meterOut: $("meterOut"), meterGr: $("meterGr"),
  clean: $("clean"), cleanTrack: $("cleanTrack"), cleanFill: $("cleanFill"), cleanCap: $("cleanCap"),
  cleanValue: $("cleanValue"), cleanNote: $("cleanNote"), peerMarks: $("peerMarks"),
  hint: $("hint"), version: $("version"), cpu: $("cpu"), zoom: $("zoom"), zoomMenu: $("zoomMenu"),
};
const ctx = el.canvas.getContext("2d");

// ---------------------------------------------------------------- fit and zoom

let nativeZoom = 0;
let appliedScale = 1;

function fit() {
  const s = Math.min(window.innerWidth / DESIGN_W, window.innerHeight / DESIGN_H);
  // Within 1.5 % of the design size the page stays unscaled: crisp text beats
  // filling the last few pixels.
  appliedScale = Math.abs(s - 1) < 0.015 ? 1 : s;
  el.app.style.transform = appliedScale === 1 ? "none" : `scale(${appliedScale})`;
  el.zoom.textContent = Math.round(s * (nativeZoom || 1) * 100) + "%";
  resizeCanvas();
  redraw();
}
window.qlZoom = (z) => {
  nativeZoom = num(Number(z), 0);
  fit();
};
window.addEventListener("resize", fit);

el.zoom.addEventListener("click", (e) => {
  e.stopPropagation();
  if (!el.zoomMenu.hidden) {
    el.zoomMenu.hidden = true;
    return;
  }
  el.zoomMenu.replaceChildren();
  for (const p of [75, 100, 125, 150, 200]) {
    const item = document.createElement("div");
    item.className = "item";
    item.textContent = p + "%";
    item.addEventListener("click", (ev) => {
      ev.stopPropagation();
      el.zoomMenu.hidden = true;
      send("setZoom", p);
    });
    el.zoomMenu.appendChild(item);
  }
  el.zoomMenu.hidden = false;
});

// ---------------------------------------------------------------- hints

function showHint(text) { el.hint.textContent = text; }
function restoreHint() { el.hint.textContent = DEFAULT_HINT; }
for (const node of document.querySelectorAll("[data-hint]")) {
  node.addEventListener("pointerenter", () => showHint(node.dataset.hint));
  node.addEventListener("pointerleave", restoreHint);
}

// ---------------------------------------------------------------- header controls

let linkN = 0;

function drawHeader() {
  const ensemble = isOn("group");
  el.live.classList.toggle("on", !ensemble);
  el.ensemble.classList.toggle("on", ensemble);
  el.rustle.disabled = ensemble;
  el.rustle.classList.toggle("on", isOn("rustle"));
  const bypassed = isOn("bypass");
  el.bypass.classList.toggle("on", bypassed);
  el.app.classList.toggle("bypassed", bypassed);
  el.app.classList.toggle("muted", isOn("mute"));
  drawAutomixButton();
  updateChrome();
}

function drawAutomixButton() {
  const v = ownNumber();
  const c = GROUPS[v > 0 ? v : 1];
  const root = document.documentElement.style;
  root.setProperty("--grp", c.hex);
  root.setProperty("--grp-rgb", c.rgb);
  root.setProperty("--grp-hi", c.hi);
  root.setProperty("--grp-ink", c.ink);
  const b = el.automix;
  b.classList.toggle("on", v > 0 && linkN < 2);
  b.classList.toggle("linked", v > 0 && linkN >= 2);
  if (v === 0) {
    el.automixText.textContent = "Automix";
    b.removeAttribute("title");
  } else if (linkN < 2) {
    el.automixText.textContent = `Automix ${v} ${DOT} 1 mic`;
    b.title = `No other live Quillane on Link ${v} yet`;
  } else {
    el.automixText.textContent = `Automix ${v} ${DOT} ${linkN}`;
    b.title = `Linked: ${linkN} Quillane inserts on Link ${v}`;
  }
}

el.live.addEventListener("click", () => { if (isOn("group")) { toggles.group.setValue(false); drawHeader(); } });
el.ensemble.addEventListener("click", () => { if (!isOn("group")) { toggles.group.setValue(true); drawHeader(); } });

el.automix.addEventListener("click", () => {
  setAsGesture(relays.link, ((ownNumber() + 1) % 5) / 4);
  drawHeader();
});

el.rustle.addEventListener("click", () => {
  if (isOn("group")) return;
  const on = !isOn("rustle");
  toggles.rustle.setValue(on);
  if (ownNumber() > 0) send("setGroupRustle", on);
  drawHeader();
});

el.bypass.addEventListener("click", (e) => {
  const on = !isOn("bypass");
  toggles.bypass.setValue(on);
  // Option (Alt) keeps the change to this mic.
  if (!e.altKey && ownNumber() > 0) send("setGroupBypass", on);
  drawHeader();
  redraw();
});

// ---------------------------------------------------------------- Clean control

const CLEAN_PAD = 10;
const CLEAN_SPAN = 190;

const cleanTenths = () => Math.round(normalised(relays.amount) * 1000);

function setClean(v) {
  const before = cleanTenths();
  relays.amount.setNormalisedValue(clamp(v, 0, 1));
  const after = cleanTenths();
  drawClean();
  if (after !== before) groupCleanRule(before, after);
}

function cleanAsGesture(v) {
  relays.amount.sliderDragStarted();
  setClean(v);
  relays.amount.sliderDragEnded();
}

function drawClean() {
  const v = normalised(relays.amount);
  const y = CLEAN_PAD + v * CLEAN_SPAN;
  el.cleanCap.style.bottom = y + "px";
  el.cleanFill.style.height = Math.max(0, y - 3) + "px";
  el.cleanValue.textContent = Math.round(v * 100) + " %";
}

// Design px per screen px of the track, whatever the window's scale.
function trackScale() {
  const r = el.cleanTrack.getBoundingClientRect();
  return { rect: r, k: r.height / el.cleanTrack.offsetHeight || 1 };
}

let cleanDrag = null;
el.cleanTrack.addEventListener("pointerdown", (e) => {
  if (e.button !== 0) return;
  e.preventDefault();
  el.clean.focus();
  el.cleanTrack.setPointerCapture(e.pointerId);
  relays.amount.sliderDragStarted();
  if (e.target !== el.cleanCap) {
    const { rect, k } = trackScale();
    const fromBottom = (rect.bottom - e.clientY) / k - 1;
    setClean((fromBottom - CLEAN_PAD) / CLEAN_SPAN);
  }
  cleanDrag = { id: e.pointerId, y: e.clientY, v: normalised(relays.amount) };
});
el.cleanTrack.addEventListener("pointermove", (e) => {
  if (!cleanDrag || e.pointerId !== cleanDrag.id) return;
  const { k } = trackScale();
  const dy = (cleanDrag.y - e.clientY) / k;
  setClean(cleanDrag.v + (dy / CLEAN_SPAN) * (e.shiftKey ? 0.15 : 1));
});
function endCleanDrag(e) {
  if (!cleanDrag || e.pointerId !== cleanDrag.id) return;
  cleanDrag = null;
  relays.amount.sliderDragEnded();
}
el.cleanTrack.addEventListener("pointerup", endCleanDrag);
el.cleanTrack.addEventListener("pointercancel", endCleanDrag);
el.clean.addEventListener("dblclick", () => cleanAsGesture(0.8));
el.clean.addEventListener("wheel", (e) => {
  e.preventDefault();
  const d = e.deltaY || e.deltaX;
  if (!d) return;
  const step = e.shiftKey ? 0.002 : 0.01;
  cleanAsGesture(normalised(relays.amount) + (d < 0 ? step : -step));
}, { passive: false });
el.clean.addEventListener("keydown", (e) => {
  const fine = e.shiftKey ? 0.002 : 0.01;
  const steps = { ArrowUp: fine, ArrowRight: fine, ArrowDown: -fine, ArrowLeft: -fine, PageUp: 0.1, PageDown: -0.1 };
  if (!(e.key in steps)) return;
  e.preventDefault();
  cleanAsGesture(normalised(relays.amount) + steps[e.key]);
});

// ---------------------------------------------------------------- meters and strip

const meter = { shownIn: -100, shownOut: -100, pkIn: -100, pkOut: -100, shownGr: 0 };
const cpuState = { sum: 0, n: 0, shown: -Infinity };
const ownRings = { input: new Float32Array(POINTS).fill(-90), output: new Float32Array(POINTS).fill(-90), head: 0 };
let graphTop = 0;

const lvl = (db) => clamp((db + 60) / 60, 0, 1);

function drawMeter(node, shown, peak) {
  node.querySelector(".mbar").style.height = Math.round(lvl(shown) * 232) + "px";
  const pk = node.querySelector(".mpeak");
  pk.style.bottom = Math.round(lvl(peak) * 230) + "px";
  pk.style.visibility = peak > -60 ? "visible" : "hidden";
  node.querySelector(".mval").textContent = dbText(shown);
}

function onMeters(ev) {
  if (!ev || typeof ev !== "object") return;
  const db = (key, fallback) => num(ev[key], fallback * 10) / 10;
  const inRms = db("inRms", -120), outRms = db("outRms", -120);
  const inPk = db("inPk", -120), outPk = db("outPk", -120), removed = db("removed", 0);
  const m = meter;
  // Meters rise at once and fall slowly, so short peaks stay readable.
  m.shownIn = inRms > m.shownIn ? inRms : Math.max(inRms, m.shownIn - 1.2);
  m.shownOut = outRms > m.shownOut ? outRms : Math.max(outRms, m.shownOut - 1.2);
  m.pkIn = inPk > m.pkIn ? inPk : Math.max(inPk, m.pkIn - 0.4);
  m.pkOut = outPk > m.pkOut ? outPk : Math.max(outPk, m.pkOut - 0.4);
  m.shownGr = removed < m.shownGr ? removed : m.shownGr + 0.25 * (removed - m.shownGr);

  drawMeter(el.meterIn, m.shownIn, m.pkIn);
  drawMeter(el.meterOut, m.shownOut, m.pkOut);
  el.meterGr.querySelector(".mbar").style.height = Math.round(clamp(-m.shownGr / 40, 0, 1) * 232) + "px";
  el.meterGr.querySelector(".mval").textContent = dbText(m.shownGr);

  const t60 = num(ev.t60, null);
  el.room.textContent = t60 === null ? "\u2014" : (t60 / 100).toFixed(2) + " s";
  const notches = num(ev.notches, 0);
  el.feedback.textContent = notches > 0 ? `${notches} ${notches === 1 ? "ring" : "rings"} held` : "watching";
  el.feedback.classList.toggle("amber", notches > 0);
  const latency = num(ev.latency, 0);
  el.latency.textContent = latency > 0
    ? `${num(ev.latencyMs, Math.round(latency / 48))} ms latency` : "0 ms latency";

  cpuState.sum += num(ev.cpu, 0) / 10;
  cpuState.n += 1;
  const t = now();
  if (t - cpuState.shown >= 1000) {
    el.cpu.textContent = `CPU ${(cpuState.sum / cpuState.n).toFixed(1)} %`;
    cpuState.sum = 0;
    cpuState.n = 0;
    cpuState.shown = t;
  }

  const n = num(ev.linkN, 0);
  if (n !== linkN) {
    linkN = n;
    drawAutomixButton();
  }

  el.pulse.classList.toggle("on", m.shownIn > -70 && !isOn("bypass"));

  const r = ownRings;
  r.input[r.head] = inRms;
  r.output[r.head] = isOn("bypass") ? inRms : outRms;
  r.head = (r.head + 1) % POINTS;
  let mx = -120;
  for (const v of r.input) mx = Math.max(mx, v);
  const want = Math.min(0, Math.max(-48, Math.ceil((mx + 4) / 6) * 6));
  graphTop += 0.08 * (want - graphTop);
  if (!overviewShown) redraw();
}

// ---------------------------------------------------------------- canvas

let W = 468, H = 329;

function resizeCanvas() {
  W = el.graphArea.offsetWidth || 468;
  H = el.graphArea.offsetHeight || 329;
  const k = (window.devicePixelRatio || 1) * appliedScale;
  el.canvas.width = Math.max(1, Math.round(W * k));
  el.canvas.height = Math.max(1, Math.round(H * k));
  el.canvas.style.width = W + "px";
  el.canvas.style.height = H + "px";
}

function beginDraw() {
  const k = el.canvas.width / W;
  ctx.setTransform(k, 0, 0, k, 0, 0);
  ctx.globalAlpha = 1;
  ctx.clearRect(0, 0, W, H);
}

function redraw() {
  if (overviewShown) drawOverview();
  else drawOwnGraph();
}

function drawOwnGraph() {
  beginDraw();
  const w = W, h = H;
  const top = graphTop, bot = top - 60;
  const y = (db) => 10 + (h - 30) * (top - clamp(db, bot, top)) / (top - bot);

  ctx.font = font(400, 10, true);
  ctx.textBaseline = "middle";
  for (let g = Math.ceil(top / 12) * 12; g >= bot; g -= 12) {
    if (g > top + 0.5) continue;
    ctx.strokeStyle = g === 0 ? "#27333c" : "#1a242c";
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, Math.round(y(g)) + 0.5);
    ctx.lineTo(w - 26, Math.round(y(g)) + 0.5);
    ctx.stroke();
    ctx.fillStyle = "#56656f";
    ctx.textAlign = "left";
    ctx.fillText(g === 0 ? "0" : MINUS + Math.abs(g), w - 22, y(g));
  }

  const r = ownRings;
  const x = (i) => (i / (POINTS - 1)) * (w - 30);
  const at = (ring, i) => ring[(r.head + i) % POINTS];

  // Removed: between the input and the output wherever the output is lower.
  ctx.beginPath();
  for (let i = 0; i < POINTS; i++) ctx.lineTo(x(i), y(at(r.input, i)));
  for (let i = POINTS - 1; i >= 0; i--) ctx.lineTo(x(i), y(Math.min(at(r.output, i), at(r.input, i))));
  ctx.closePath();
  ctx.fillStyle = "rgba(231,162,74,0.32)";
  ctx.fill();

  const grad = ctx.createLinearGradient(0, 10, 0, h - 20);
  grad.addColorStop(0, "rgba(207,224,234,0.55)");
  grad.addColorStop(1, "rgba(95,168,201,0.08)");
  ctx.beginPath();
  ctx.moveTo(x(0), h - 20);
  for (let i = 0; i < POINTS; i++) ctx.lineTo(x(i), y(at(r.output, i)));
  ctx.lineTo(x(POINTS - 1), h - 20);
  ctx.closePath();
  ctx.fillStyle = grad;
  ctx.fill();

  const line = (ring, colour, width) => {
    ctx.beginPath();
    for (let i = 0; i < POINTS; i++) ctx.lineTo(x(i), y(at(ring, i)));
    ctx.strokeStyle = colour;
    ctx.lineWidth = width;
    ctx.stroke();
  };
  line(r.output, "#cfe0ea", 1.3);
  line(r.input, "#7e8e9a", 1);

  ctx.fillStyle = "#56656f";
  ctx.font = font(400, 10, true);
  ctx.textBaseline = "alphabetic";
  ctx.textAlign = "left";
  ctx.fillText("8 s", 4, h - 9);
}

// ---------------------------------------------------------------- Automix overview state

const mics = new Map();
const lanes = new Map();     // number -> {room, on, head}
const priority = new Map();  // number -> id of the priority mic, 0 = none
const depthWish = new Map(); // number -> {value, time}
let me = -1;
let count = 0;
let myGroup = 0;
let showOwn = false;
let overviewShown = false;
let pendingOrder = null;     // {ids, time}
const cleanNote = { time: -Infinity, from: 0, to: 0 };
let menuFor = null;
let renaming = null;         // {mic}
let drag = null;             // {mic, offset, y}
let press = null;            // a press on a name that may become a drag
let ctl = null;              // weight or depth being set by the pointer

const NAME_X = 55, NAME_END = 119, TRACK_X = 123, TRACK_W = 64;
const RIGHT_COL = 88, HEADER = 22, GAP = 5, BAND_X = 219;

function newRing(fill) { return new Float32Array(POINTS).fill(fill); }

function newMic(id, row) {
  return {
    id, place: -1, rank: 0, name: "", col: "", g: 0, clean: 100, mu: 0, by: 0, sd: null, pr: 0,
    input: newRing(-100), output: newRing(-100), prio: new Uint8Array(POINTS), head: 0,
    gain: num(row.a, 0) / 10, y: -1, alpha: 0, gone: false, hit: null, wishMute: null, wishWeight: null,
  };
}

const present = () => Array.from(mics.values()).filter((m) => !m.gone);
const isOwn = (m) => m.place === me;
const shownName = (m) => m.name || `Channel ${m.rank}`;

function pushPoint(m, i, o, p) {
  m.input[m.head] = i;
  m.output[m.head] = o;
  m.prio[m.head] = p;
  m.head = (m.head + 1) % POINTS;
}
const newest = (ring, head) => ring[(head + POINTS - 1) % POINTS];

function settleWish(m, key, reported) {
  const wish = m[key];
  if (!wish) return reported;
  if (wish.value === reported || now() - wish.time > WISH_MS) {
    m[key] = null;
    return reported;
  }
  return wish.value;
}

function onGroup(ev) {
  if (!ev || typeof ev !== "object") return;
  const rows = Array.isArray(ev.m) ? ev.m : [];
  const evG = num(ev.g, 0);
  me = num(ev.me, -1);
  const seen = new Set();
  for (const row of rows) {
    if (!row || typeof row !== "object") continue;
    const id = num(row.id, null);
    if (id === null || seen.has(id)) continue;
    seen.add(id);
    let m = mics.get(id);
    if (!m) {
      m = newMic(id, row);
      mics.set(id, m);
    }
    m.gone = false;
    m.place = num(row.p, -1);
    m.rank = num(row.n, 0);
    m.name = typeof row.name === "string" ? row.name : "";
    m.col = typeof row.col === "string" && /^#[0-9a-fA-F]{6}$/.test(row.col) ? row.col : "";
    m.g = clamp(Math.trunc(num(row.g, evG)), 0, 4);
    m.clean = num(row.c, 1000) / 10;
    m.mu = settleWish(m, "wishMute", num(row.mu, 0) ? 1 : 0);
    m.by = num(row.by, 0) ? 1 : 0;
    m.sd = typeof row.sd === "number" ? row.sd : null;
    m.pr = settleWish(m, "wishWeight", num(row.pr, 0));
    pushPoint(m, num(row.i, -1000) / 10, num(row.o, -1000) / 10, 0);
    const a = m.g > 0 ? num(row.a, -600) / 10 : 0;
    m.gain += (a > m.gain ? 0.5 : 0.2) * (a - m.gain);
  }
  for (const m of mics.values()) {
    if (seen.has(m.id)) continue;
    m.gone = true;
    pushPoint(m, -100, -100, 0);
  }
  count = seen.size;
  updatePriority();
  myGroup = evG;
  layout();
  updateChrome();
  updateCleanNote();
  if (overviewShown) drawOverview();
}

// Priority: the loudest mic through Automix holds it until another beats it by
// more than 2 dB, so the green does not flicker between two similar talkers.
function updatePriority() {
  for (let g = 1; g <= 4; g++) {
    const ms = present().filter((m) => m.g === g);
    if (ms.length === 0) {
      lanes.delete(g);
      priority.delete(g);
      continue;
    }
    let best = ms[0];
    for (const m of ms) if (m.gain > best.gain) best = m;
    const cur = mics.get(priority.get(g) || 0);
    let chosen = 0;
    if (cur && !cur.gone && cur.g === g && cur.gain >= -10) {
      chosen = best.gain > cur.gain + 2 ? best.id : cur.id;
    } else {
      chosen = best.gain > -10 ? best.id : 0;
    }
    priority.set(g, chosen);
    if (chosen) {
      const m = mics.get(chosen);
      m.prio[(m.head + POINTS - 1) % POINTS] = 1;
    }
    let lane = lanes.get(g);
    if (!lane) {
      lane = { room: newRing(-100), on: new Uint8Array(POINTS), head: 0 };
      lanes.set(g, lane);
    }
    let room = Infinity;
    for (const m of ms) room = Math.min(room, newest(m.input, m.head));
    lane.room[lane.head] = Math.min(0, room);
    lane.on[lane.head] = chosen ? 0 : 1;
    lane.head = (lane.head + 1) % POINTS;
  }
}

function laneNumbers() { return Array.from(lanes.keys()).sort((a, b) => a - b); }
function strip() {
  const n = lanes.size;
  return n <= 1 ? 18 : 4 + 13 * n;
}
function rowHeight(rows) {
  return Math.max(14, (H - HEADER - strip() - GAP) / Math.max(1, rows));
}

// Rows in display order: by rank, unless a drag's new order is still on its way.
function orderedRows() {
  const rows = present().sort((a, b) => a.rank - b.rank);
  if (pendingOrder) {
    const ids = rows.map((m) => m.id);
    const agrees = ids.length === pendingOrder.ids.length && ids.every((id, k) => id === pendingOrder.ids[k]);
    if (agrees || now() - pendingOrder.time > ORDER_HOLD_MS) {
      pendingOrder = null;
    } else {
      const index = (m) => {
        const k = pendingOrder.ids.indexOf(m.id);
        return k < 0 ? 1000 + m.rank : k;
      };
      rows.sort((a, b) => index(a) - index(b));
    }
  }
  if (drag) {
    const others = rows.filter((m) => m !== drag.mic);
    const rh = rowHeight(rows.length);
    const slot = clamp(Math.round((drag.y - drag.offset - HEADER) / rh), 0, others.length);
    others.splice(slot, 0, drag.mic);
    return others;
  }
  return rows;
}

let layoutRows = [];
function layout() {
  const rows = orderedRows();
  layoutRows = rows;
  const rh = rowHeight(rows.length);
  rows.forEach((m, k) => {
    const target = HEADER + k * rh;
    if (drag && m === drag.mic) {
      m.y = clamp(drag.y - drag.offset, HEADER, HEADER + (rows.length - 1) * rh);
    } else if (m.y < 0) {
      m.y = target;
    } else {
      m.y += (target - m.y) / 2;
      if (Math.abs(target - m.y) < 0.3) m.y = target;
    }
    m.alpha = Math.min(1, m.alpha + 0.12);
  });
  for (const m of Array.from(mics.values())) {
    if (!m.gone) continue;
    m.alpha -= 0.12;
    if (m.alpha <= 0) mics.delete(m.id);
  }
}

// ---------------------------------------------------------------- chrome

function updateChrome() {
  const shown = count >= 1 && !showOwn;
  if (overviewShown && !shown) {
    cancelRename();
    closeChipMenu();
  }
  overviewShown = shown;
  el.viewSwitch.hidden = count < 1;
  el.btnAll.classList.toggle("on", !showOwn);
  el.btnOwn.classList.toggle("on", showOwn);
  el.canvas.classList.toggle("lit", shown);
  el.legendOwn.hidden = shown;
  el.legendGroup.hidden = !shown;
  const muted = isOn("mute");
  el.mutedTag.hidden = !(muted && !shown);
  el.mutedTag.classList.toggle("alarm", muted && isOn("bypass"));
  const nums = laneNumbers();
  const colours = (nums.length ? nums : [1]).map((g) => GROUPS[g].hex);
  const stripes = colours.length === 1 ? colours[0]
    : "linear-gradient(90deg," + colours.map((c, k) =>
      `${c} ${(k * 100) / colours.length}%,${c} ${((k + 1) * 100) / colours.length}%`).join(",") + ")";
  el.swPrio.style.background = stripes;
  el.swSafe.style.background = stripes;
}

el.btnAll.addEventListener("click", () => { showOwn = false; updateChrome(); updateCleanNote(); redraw(); });
el.btnOwn.addEventListener("click", () => { showOwn = true; updateChrome(); updateCleanNote(); redraw(); });

// ---------------------------------------------------------------- Clean across the number

function groupCleanRule(before, after) {
  if (myGroup > 0 && !showOwn) send("setGroupClean", after - before, true);
  const t = now();
  if (t - cleanNote.time > MOVE_NOTE_MS) cleanNote.from = before;
  cleanNote.to = after;
  cleanNote.time = t;
  updateCleanNote();
  if (overviewShown) drawOverview();
}

const moving = () => now() - cleanNote.time < MOVE_NOTE_MS && cleanNote.from !== cleanNote.to;
const moveNoteShows = () => myGroup > 0 && !showOwn && moving() && present().filter((m) => m.g === myGroup).length > 1;

function updateCleanNote() {
  const members = present().filter((m) => m.g === myGroup);
  let text = "";
  let dim = false;
  if (myGroup > 0 && members.length > 1) {
    if (showOwn) {
      text = "this mic only";
      dim = true;
    } else if (moving()) {
      const d = (cleanNote.to - cleanNote.from) / 10;
      const abs = Math.abs(d);
      text = `${members.length} mics  ${d >= 0 ? "+" : MINUS}${Number.isInteger(abs) ? abs : abs.toFixed(1)} %`;
    } else {
      text = `${members.length} mics move`;
    }
  }
  el.cleanNote.textContent = text;
  el.cleanNote.classList.toggle("dim", dim);
  el.cleanNote.style.color = myGroup > 0 && !dim ? GROUPS[myGroup].hex : "";

  const marks = [];
  if (myGroup > 0) {
    for (const m of members) {
      if (isOwn(m)) continue;
      const mark = document.createElement("i");
      mark.style.bottom = CLEAN_PAD + Math.min(1, Math.max(0, m.clean) / 100) * CLEAN_SPAN + "px";
      mark.style.background = GROUPS[myGroup].hex;
      marks.push(mark);
    }
  }
  el.peerMarks.replaceChildren(...marks);
}

// ---------------------------------------------------------------- overview drawing

let baseAlpha = 1;
let depthHits = [];

function caps(text, x, y, size, colour, spacing) {
  const t = text.toUpperCase();
  ctx.font = font(600, size, false);
  ctx.fillStyle = colour;
  ctx.letterSpacing = (spacing || 0.6) + "px";
  ctx.fillText(t, x, y);
  const w = ctx.measureText(t).width;
  ctx.letterSpacing = "0px";
  return w;
}

function capsWidth(text, size, spacing) {
  ctx.font = font(600, size, false);
  ctx.letterSpacing = spacing + "px";
  const w = ctx.measureText(text.toUpperCase()).width;
  ctx.letterSpacing = "0px";
  return w;
}

function ellipsize(text, maxW) {
  if (ctx.measureText(text).width <= maxW) return text;
  let lo = 0, hi = text.length;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (ctx.measureText(text.slice(0, mid) + "\u2026").width <= maxW) lo = mid;
    else hi = mid - 1;
  }
  return text.slice(0, lo) + "\u2026";
}

// Older web views have no roundRect on the canvas: draw the path by hand there.
function roundRect(x, y, w, h, r) {
  ctx.beginPath();
  if (typeof ctx.roundRect === "function") {
    ctx.roundRect(x, y, w, h, r);
    return;
  }
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

const glow = () => 0.5 + 0.5 * Math.sin((now() / 2600) * 2 * Math.PI);
const laneOnNow = (g) => { const l = lanes.get(g); return !!l.on[(l.head + POINTS - 1) % POINTS]; };

function shownDepth(g) {
  const wish = depthWish.get(g);
  if (wish && now() - wish.time <= WISH_MS) return wish.value;
  depthWish.delete(g);
  const ms = present().filter((m) => m.g === g);
  const own = ms.find(isOwn);
  if (own && own.sd !== null) return own.sd;
  const any = ms.find((m) => m.sd !== null);
  return any ? any.sd : -24;
}

function headerLimit() {
  const sw = el.viewSwitch.hidden ? 0 : el.viewSwitch.offsetWidth;
  return W - 6 - sw - 10;
}

function drawHeaderBand(groupCounts) {
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  const cy = HEADER / 2 + 1;
  let x = 13;
  x += caps(`${count} ${count === 1 ? "MIC" : "MICS"}`, x, cy, 9.5, "#7e8e9a", 0.9) + 10;
  const nums = laneNumbers();
  const limit = headerLimit();
  // The full tags, then ever more compact forms until they fit.
  const forms = [
    { each: (g) => `AUTOMIX ${g}`, count: true, lead: "" },
    { each: (g) => `${g}`, count: true, lead: "AUTOMIX" },
    { each: (g) => `${g}`, count: true, lead: "" },
    { each: (g) => `${g}`, count: false, lead: "" },
  ];
  const tagWidth = (form, g) => {
    const tw = capsWidth(form.each(g), 9.5, 0.9);
    ctx.font = font(600, 10, true);
    const cw = form.count ? 5 + ctx.measureText(String(groupCounts[g] || 0)).width : 0;
    return { tw, bw: 4 + 5 + 4 + tw + cw + 5 };
  };
  const measure = (form) => {
    let w = form.lead ? capsWidth(form.lead, 9.5, 0.9) + 6 : 0;
    for (const g of nums) w += tagWidth(form, g).bw + 6;
    return w;
  };
  const form = forms.find((f) => x + measure(f) <= limit) || forms[forms.length - 1];
  if (form.lead) x += caps(form.lead, x, cy, 9.5, "#7e8e9a", 0.9) + 6;
  for (const g of nums) {
    const { tw, bw } = tagWidth(form, g);
    roundRect(x + 0.5, cy - 7.5, bw, 15, 3);
    ctx.fillStyle = rgba(g, 0.10);
    ctx.fill();
    ctx.strokeStyle = rgba(g, 0.34);
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.fillStyle = GROUPS[g].hex;
    ctx.fillRect(x + 4.5, cy - 2.5, 5, 5);
    caps(form.each(g), x + 13.5, cy + 0.5, 9.5, GROUPS[g].hex, 0.9);
    if (form.count) {
      ctx.font = font(600, 10, true);
      ctx.fillStyle = "#aab8c2";
      ctx.fillText(String(groupCounts[g] || 0), x + 13.5 + tw + 5, cy + 0.5);
    }
    x += bw + 6;
  }
  window.qlHeaderEnd = x;
}

function drawRow(m, rh, k) {
  const top = m.y, cy = top + rh / 2;
  const g = m.g;
  const c = groupColour(g);
  const isPrio = g > 0 && priority.get(g) === m.id;
  ctx.globalAlpha = m.alpha * baseAlpha;
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  if (m.rank % 2 === 1) {
    ctx.fillStyle = "rgba(255,255,255,0.022)";
    ctx.fillRect(0, top, W, rh);
  }
  if (isOwn(m)) {
    ctx.fillStyle = m.col || (c ? c.hex : "#7b8a95");
    ctx.fillRect(0, top + 1, 3, rh - 2);
  }
  ctx.fillStyle = "#1e2830";
  ctx.fillRect(0, top + rh - 1, W, 1);

  // Number chip.
  const ch = clamp(rh - 8, 13, 18);
  const chip = { x: 13, y: cy - ch / 2, w: 28, h: ch };
  const tint = c ? c.hex : "#7b8a95";
  roundRect(chip.x + 0.5, chip.y + 0.5, chip.w - 1, chip.h - 1, 3);
  ctx.fillStyle = c ? rgba(g, isPrio ? 0.28 : 0.12) : "rgba(123,138,149,0.12)";
  ctx.fill();
  ctx.strokeStyle = c ? rgba(g, 0.5) : "rgba(123,138,149,0.4)";
  ctx.lineWidth = 1;
  ctx.stroke();
  ctx.fillStyle = tint;
  ctx.font = font(isPrio ? 600 : 500, 11, true);
  ctx.textAlign = "center";
  ctx.fillText(g > 0 ? String(g) : "\u2013", chip.x + 10, cy + 0.5);
  ctx.beginPath();
  ctx.moveTo(chip.x + 17.5, cy - 1.5);
  ctx.lineTo(chip.x + 20.5, cy + 1.5);
  ctx.lineTo(chip.x + 23.5, cy - 1.5);
  ctx.strokeStyle = tint;
  ctx.stroke();
  ctx.textAlign = "left";
  if (m.col) {
    ctx.fillStyle = m.col;
    ctx.fillRect(chip.x + chip.w + 3, chip.y, 2, chip.h);
  }

  // Name.
  const noteShows = moveNoteShows();
  const nameW = NAME_END - NAME_X - (noteShows ? 30 : 0);
  ctx.font = font(isPrio ? 600 : 500, rh < 22 ? 11 : 12, false);
  ctx.fillStyle = isPrio ? "#ffffff" : "#c8d4dc";
  const showThisMic = isOwn(m) && rh >= 34;
  const nameY = showThisMic ? cy - 5 : cy + 0.5;
  m.label = ellipsize(shownName(m), nameW);
  if (!(renaming && renaming.mic === m)) ctx.fillText(m.label, NAME_X, nameY);
  if (showThisMic) caps("This mic", NAME_X, cy + 8, 8, "#7e8e9a", 0.6);
  if (noteShows && g === myGroup) {
    ctx.font = font(600, 11, true);
    ctx.fillStyle = GROUPS[myGroup].hex;
    ctx.textAlign = "right";
    ctx.fillText(Math.round(m.clean) + "%", NAME_END, cy + 0.5);
    ctx.textAlign = "left";
  }

  // Level bands over the history.
  const bx0 = BAND_X, bx1 = W - 96;
  const half = Math.max(3, rh / 2 - 4);
  const amp = (db) => Math.pow(clamp((db + 60) / 60, 0, 1), 1.6);
  const bx = (i) => bx0 + (i / (POINTS - 1)) * (bx1 - bx0);
  const at = (ring, i) => ring[(m.head + i) % POINTS];
  const band = (ring, fill) => {
    ctx.beginPath();
    for (let i = 0; i < POINTS; i++) ctx.lineTo(bx(i), cy - half * amp(at(ring, i)));
    for (let i = POINTS - 1; i >= 0; i--) ctx.lineTo(bx(i), cy + half * amp(at(ring, i)));
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
  };
  band(m.input, "rgba(126,142,154,0.20)");
  band(m.output, g > 0 ? "rgba(207,224,234,0.42)" : "rgba(207,224,234,0.20)");
  if (c) {
    ctx.fillStyle = c.hex;
    const dx = (bx1 - bx0) / (POINTS - 1);
    for (let i = 0; i < POINTS; i++) {
      if (!at(m.prio, i)) continue;
      const hh = half * amp(at(m.output, i));
      ctx.fillRect(bx(i) - dx / 2, cy - hh, dx + 0.3, 2 * hh);
    }
  }

  // Weight.
  const on = m.pr !== 0;
  const accent = c ? c.hex : "#aab8c2";
  ctx.fillStyle = "#27333c";
  ctx.fillRect(TRACK_X, cy - 1, TRACK_W, 2);
  ctx.fillStyle = "#56656f";
  ctx.fillRect(TRACK_X + TRACK_W / 2 - 0.5, cy - 4, 1, 8);
  const kx = TRACK_X + TRACK_W / 2 + (m.pr / 6) * (TRACK_W / 2);
  if (on) {
    ctx.fillStyle = accent;
    ctx.fillRect(Math.min(kx, TRACK_X + 32), cy - 1, Math.abs(kx - TRACK_X - 32), 2);
  }
  ctx.beginPath();
  ctx.arc(kx, cy, 3.5, 0, 2 * Math.PI);
  ctx.fillStyle = on ? accent : "#7b8a95";
  ctx.fill();
  ctx.font = font(500, 10, true);
  ctx.fillStyle = on ? accent : "#7e8e9a";
  ctx.fillText(signedText(m.pr), TRACK_X + TRACK_W + 4, cy + 0.5);
  if (k === 0 && rh >= 30) caps("Prio", TRACK_X, top + 6, 8, "#56656f", 0.6);

  // Mute box.
  const ms = clamp(rh - 8, 13, 16);
  const mute = { x: W - RIGHT_COL, y: cy - ms / 2, w: ms, h: ms };
  const alarm = m.mu && m.by;
  roundRect(mute.x + 0.5, mute.y + 0.5, ms - 1, ms - 1, 2);
  if (alarm) {
    ctx.shadowColor = "rgba(255,74,54,0.9)";
    ctx.shadowBlur = 2 + 8 * glow();
    ctx.fillStyle = "#ff4a36";
    ctx.fill();
    ctx.shadowBlur = 0;
  } else if (m.mu) {
    ctx.fillStyle = "#d7705a";
    ctx.fill();
  } else {
    ctx.strokeStyle = "#3a4a55";
    ctx.lineWidth = 1;
    ctx.stroke();
  }
  ctx.font = font(600, 9.5, false);
  ctx.textAlign = "center";
  ctx.fillStyle = m.mu ? "#10151a" : "#7e8e9a";
  ctx.fillText("M", mute.x + ms / 2, cy + 0.5);
  ctx.textAlign = "left";

  // Right end: state or gain.
  const rx = mute.x + ms + 6;
  if (m.mu) {
    if (alarm) {
      ctx.shadowColor = "rgba(255,74,54,0.9)";
      ctx.shadowBlur = 6 * glow();
    }
    caps("Muted", rx, cy + 0.5, 8.5, alarm ? "#ff4a36" : "#d7705a", 0.6);
    ctx.shadowBlur = 0;
  } else if (g === 0) {
    caps("Not mixed", rx, cy + 0.5, 8, "#7b8a95", 0.3);
  } else {
    ctx.fillStyle = "#1e2830";
    ctx.fillRect(rx, cy - 2, 26, 4);
    ctx.fillStyle = isPrio ? c.hex : "#aab8c2";
    ctx.fillRect(rx, cy - 2, 26 * clamp((m.gain + 40) / 40, 0, 1), 4);
    const gainText = m.gain <= -39.5 ? "off" : m.gain > -0.5 ? "0 dB" : MINUS + Math.round(Math.abs(m.gain));
    ctx.font = font(500, 10, true);
    ctx.fillStyle = "#aab8c2";
    ctx.fillText(gainText, rx + 30, cy + 0.5);
  }
  const nameLeft = chip.x + chip.w;
  m.hit = {
    chip, mute,
    name: { x: nameLeft, y: top, w: NAME_END - nameLeft, h: rh },
    weight: { x: TRACK_X - 6, y: top, w: TRACK_W + 6, h: rh },
  };
  ctx.globalAlpha = baseAlpha;
}

function drawSafeguard() {
  const sh = strip();
  const y0 = H - sh;
  const grad = ctx.createLinearGradient(0, y0, 0, H);
  grad.addColorStop(0, "#0e151b");
  grad.addColorStop(1, "#0b1116");
  ctx.fillStyle = grad;
  ctx.fillRect(0, y0, W, sh);
  ctx.fillStyle = "#1e2830";
  ctx.fillRect(0, y0, W, 1);
  const nums = laneNumbers();
  const anyOn = nums.some(laneOnNow);
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  const laneH = nums.length <= 1 ? sh : 13;
  const laneY = (k) => (nums.length <= 1 ? y0 : y0 + 4 + 13 * k);
  caps("Safeguard", 13, laneY(0) + laneH / 2 + 0.5, 8.5, anyOn ? "#c8d4dc" : "#56656f", 0.9);
  depthHits = [];
  const bx0 = BAND_X, bx1 = W - 96;
  const dx = (bx1 - bx0) / (POINTS - 1);
  nums.forEach((g, k) => {
    const lane = lanes.get(g);
    const ly = laneY(k), cy = ly + laneH / 2;
    const half = laneH / 2 - 2;
    const level = (db) => Math.pow(clamp((db + 66) / 40, 0, 1), 1.2);
    for (let i = 0; i < POINTS; i++) {
      const j = (lane.head + i) % POINTS;
      const hh = Math.max(0.5, half * level(lane.room[j]));
      ctx.fillStyle = lane.on[j] ? GROUPS[g].hex : "rgba(150,166,178,0.32)";
      ctx.fillRect(bx0 + (i / (POINTS - 1)) * (bx1 - bx0) - dx / 2, cy - hh, dx + 0.3, 2 * hh);
    }
    // Depth control.
    const d = shownDepth(g);
    const coloured = d !== -24;
    ctx.fillStyle = "#27333c";
    ctx.fillRect(TRACK_X, cy - 1, TRACK_W, 2);
    const kx = TRACK_X + ((d + 36) / 24) * TRACK_W;
    ctx.beginPath();
    ctx.arc(kx, cy, 3, 0, 2 * Math.PI);
    ctx.fillStyle = coloured ? GROUPS[g].hex : "#7b8a95";
    ctx.fill();
    ctx.font = font(500, 10, true);
    ctx.textAlign = "right";
    ctx.fillStyle = coloured ? GROUPS[g].hex : "#7e8e9a";
    ctx.fillText(`${MINUS}${Math.abs(d)} dB`, TRACK_X - 6, cy + 0.5);
    ctx.textAlign = "left";
    depthHits.push({ g, x: TRACK_X - 6, y: ly, w: TRACK_W + 6, h: laneH });
  });
  const rx = W - RIGHT_COL;
  const cy = laneY(0) + laneH / 2 + 0.5;
  if (!anyOn) {
    caps("Off", rx, cy, 8.5, "#56656f", 0.9);
  } else {
    let x = rx;
    for (const g of nums) {
      if (!laneOnNow(g)) continue;
      ctx.beginPath();
      ctx.arc(x + 3, cy, 3, 0, 2 * Math.PI);
      ctx.fillStyle = GROUPS[g].hex;
      ctx.fill();
      x += 9;
    }
    caps("On", x + 2, cy, 8.5, "#c8d4dc", 0.9);
  }
}

function drawOverview() {
  beginDraw();
  const rows = layoutRows.filter((m) => mics.has(m.id) && !m.gone);
  const ghosts = Array.from(mics.values()).filter((m) => m.gone && m.y >= 0);
  baseAlpha = isOn("bypass") && present().some((m) => m.mu && m.by) ? 0.45 : 1;
  ctx.globalAlpha = baseAlpha;
  const groupCounts = {};
  for (const m of present()) if (m.g > 0) groupCounts[m.g] = (groupCounts[m.g] || 0) + 1;
  drawHeaderBand(groupCounts);
  const rh = rowHeight(rows.length);
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, HEADER, W, H - strip() - HEADER);
  ctx.clip();
  for (const m of ghosts) drawRow(m, rh, -1);
  rows.forEach((m, k) => { if (!(drag && drag.mic === m)) drawRow(m, rh, k); });
  if (drag && mics.has(drag.mic.id)) {
    ctx.globalAlpha = baseAlpha;
    ctx.fillStyle = "rgba(16,21,26,0.9)";
    ctx.fillRect(0, drag.mic.y, W, rh);
    drawRow(drag.mic, rh, rows.indexOf(drag.mic));
  }
  ctx.restore();
  drawSafeguard();
  ctx.globalAlpha = 1;
}

window.qlOverviewLayout = () => {
  const rows = layoutRows.filter((m) => mics.has(m.id) && !m.gone);
  return {
    nameEnd: NAME_END, bandStart: BAND_X, width: W, rightColumn: RIGHT_COL,
    rowHeight: rowHeight(rows.length), safeguardHeight: strip(),
    rows: rows.map((m) => ({
      id: m.id, place: m.place, rank: m.rank, name: shownName(m), label: m.label || "", y: m.y,
      priority: m.g > 0 && priority.get(m.g) === m.id, muted: !!m.mu, weightDb: m.pr,
      chip: m.hit && m.hit.chip, nameArea: m.hit && m.hit.name, weight: m.hit && m.hit.weight, mute: m.hit && m.hit.mute,
    })),
    depth: depthHits.slice(),
    lanes: laneNumbers().map((g) => ({ g, on: laneOnNow(g) })),
  };
};

// ---------------------------------------------------------------- overview interactions

const inBox = (b, x, y) => b && x >= b.x && x <= b.x + b.w && y >= b.y && y <= b.y + b.h;

function toDesign(e) {
  const r = el.canvas.getBoundingClientRect();
  return { x: ((e.clientX - r.left) * W) / r.width, y: ((e.clientY - r.top) * H) / r.height };
}

function hitTest(x, y) {
  for (const m of layoutRows) {
    if (m.gone || !m.hit) continue;
    if (inBox(m.hit.chip, x, y)) return { kind: "chip", m };
    if (inBox(m.hit.mute, x, y)) return { kind: "mute", m };
    if (inBox(m.hit.weight, x, y)) return { kind: "weight", m };
    if (inBox(m.hit.name, x, y)) return { kind: "name", m };
  }
  for (const d of depthHits) if (inBox(d, x, y)) return { kind: "depth", g: d.g };
  return null;
}

function closeChipMenu() {
  menuFor = null;
  el.chipMenu.hidden = true;
}

function openChipMenu(m) {
  menuFor = m;
  const menu = el.chipMenu;
  menu.replaceChildren();
  for (const g of [1, 2, 3, 4, 0]) {
    const item = document.createElement("div");
    item.className = "item" + (m.g === g ? " current" : "");
    const sq = document.createElement("i");
    sq.className = "sq";
    sq.style.background = g ? GROUPS[g].hex : "#7b8a95";
    const label = document.createElement("span");
    label.textContent = g ? `Automix ${g}` : "Off";
    item.append(sq, label);
    item.addEventListener("pointerdown", (e) => e.stopPropagation());
    item.addEventListener("click", (e) => {
      e.stopPropagation();
      send("setMicGroup", m.place, m.id, g);
      closeChipMenu();
    });
    menu.appendChild(item);
  }
  menu.style.maxHeight = "";
  menu.style.top = "0px";
  menu.hidden = false;
  const mh = menu.offsetHeight;
  const chip = m.hit.chip;
  const below = H - (chip.y + chip.h + 2);
  const above = chip.y - 2;
  menu.style.left = chip.x + "px";
  if (mh <= below) {
    menu.style.top = chip.y + chip.h + 2 + "px";
  } else if (mh <= above) {
    menu.style.top = chip.y - 2 - mh + "px";
  } else if (below >= above) {
    menu.style.top = chip.y + chip.h + 2 + "px";
    menu.style.maxHeight = Math.max(40, below) + "px";
  } else {
    const h = Math.max(40, above);
    menu.style.top = chip.y - 2 - h + "px";
    menu.style.maxHeight = h + "px";
  }
}

function setMute(m, on) {
  if (isOwn(m)) toggles.mute.setValue(on);
  else send("setMicMute", m.place, m.id, on);
  m.mu = on ? 1 : 0;
  m.wishMute = { value: m.mu, time: now() };
  drawHeader();
  drawOverview();
}

function weightFromX(x) {
  return clamp(Math.round(6 * ((2 * (x - TRACK_X)) / TRACK_W - 1)), -6, 6);
}

function setWeight(m, d, inGesture) {
  d = clamp(Math.round(d), -6, 6);
  if (isOwn(m)) {
    if (inGesture) relays.weight.setNormalisedValue((d + 6) / 12);
    else setAsGesture(relays.weight, (d + 6) / 12);
  } else {
    send("setMicWeight", m.place, m.id, d);
  }
  m.pr = d;
  m.wishWeight = { value: d, time: now() };
  showHint(`Weight ${shownName(m)}: ${signedText(d)} dB${d === 0 ? " (everyone equal)" : ""}`);
  drawOverview();
}

function depthFromX(x) {
  return clamp(Math.round(-36 + ((x - TRACK_X) / TRACK_W) * 24), -36, -12);
}

function setDepth(g, d) {
  d = clamp(Math.round(d), -36, -12);
  send("setGroupDepth", g, d);
  depthWish.set(g, { value: d, time: now() });
  showHint(`Safeguard depth, Automix ${g}: ${MINUS}${Math.abs(d)} dB (the room while nobody talks)${d === -24 ? ", the default" : ""}`);
  drawOverview();
}

function startRename(m) {
  closeChipMenu();
  renaming = { mic: m };
  const box = el.rename;
  box.value = m.name;
  box.placeholder = `Channel ${m.rank}`;
  const rh = m.hit ? m.hit.name.h : 20;
  const h = Math.min(20, Math.max(14, rh - 4));
  box.style.left = NAME_X - 4 + "px";
  box.style.top = m.y + rh / 2 - h / 2 + "px";
  box.style.width = "150px";
  box.style.height = h + "px";
  box.hidden = false;
  box.focus();
  box.select();
  drawOverview();
}

function finishRename(save) {
  if (!renaming) return;
  const m = renaming.mic;
  renaming = null;
  const text = el.rename.value.slice(0, 40);
  el.rename.hidden = true;
  if (save) {
    if (isOwn(m)) send("setMicName", text);
    else send("setMicNameOf", m.place, m.id, text);
  }
  if (overviewShown) drawOverview();
}
function cancelRename() { finishRename(false); }

el.rename.addEventListener("keydown", (e) => {
  e.stopPropagation();
  if (e.key === "Enter") { e.preventDefault(); finishRename(true); }
  else if (e.key === "Escape") { e.preventDefault(); finishRename(false); }
});
el.rename.addEventListener("blur", () => finishRename(true));
el.rename.addEventListener("pointerdown", (e) => e.stopPropagation());

el.canvas.addEventListener("pointerdown", (e) => {
  if (!overviewShown || e.button !== 0) return;
  const { x, y } = toDesign(e);
  const hit = hitTest(x, y);
  if (!hit) return;
  if (hit.kind === "chip") {
    e.stopPropagation();
    if (menuFor === hit.m) closeChipMenu();
    else openChipMenu(hit.m);
    return;
  }
  if (hit.kind === "mute") { setMute(hit.m, !hit.m.mu); return; }
  el.canvas.setPointerCapture(e.pointerId);
  if (hit.kind === "weight") {
    ctl = { kind: "weight", m: hit.m, id: e.pointerId };
    if (isOwn(hit.m)) relays.weight.sliderDragStarted();
    setWeight(hit.m, weightFromX(x), true);
  } else if (hit.kind === "depth") {
    ctl = { kind: "depth", g: hit.g, id: e.pointerId, d: depthFromX(x) };
    setDepth(hit.g, ctl.d);
  } else {
    press = { m: hit.m, x, y, id: e.pointerId };
  }
});

el.canvas.addEventListener("pointermove", (e) => {
  if (!overviewShown) { el.canvas.style.cursor = ""; return; }
  const { x, y } = toDesign(e);
  if (ctl && ctl.id === e.pointerId) {
    if (ctl.kind === "weight") {
      const d = weightFromX(x);
      if (d !== ctl.m.pr) setWeight(ctl.m, d, true);
    } else {
      const d = depthFromX(x);
      if (d !== ctl.d) { ctl.d = d; setDepth(ctl.g, d); }
    }
    return;
  }
  if (press && press.id === e.pointerId && !drag && Math.abs(y - press.y) > 4) {
    if (renaming) finishRename(true);
    closeChipMenu();
    drag = { mic: press.m, offset: press.y - press.m.y, y };
  }
  if (drag) {
    drag.y = y;
    layout();
    drawOverview();
    el.canvas.style.cursor = "grabbing";
    return;
  }
  const hit = hitTest(x, y);
  el.canvas.style.cursor = !hit ? "" : hit.kind === "name" ? "grab"
    : hit.kind === "mute" || hit.kind === "chip" ? "pointer" : "ew-resize";
});

function endPointer(e) {
  if (ctl && ctl.id === e.pointerId) {
    if (ctl.kind === "weight" && isOwn(ctl.m)) relays.weight.sliderDragEnded();
    ctl = null;
  }
  if (drag) {
    const rows = orderedRows();
    drag = null;
    pendingOrder = { ids: rows.map((m) => m.id), time: now() };
    send("setMicOrder", rows.map((m) => [m.place, m.id]));
    layout();
    drawOverview();
  }
  press = null;
}
el.canvas.addEventListener("pointerup", endPointer);
el.canvas.addEventListener("pointercancel", endPointer);
el.canvas.addEventListener("pointerleave", () => { if (!ctl) restoreHint(); });

el.canvas.addEventListener("dblclick", (e) => {
  if (!overviewShown) return;
  const { x, y } = toDesign(e);
  const hit = hitTest(x, y);
  if (!hit) return;
  if (hit.kind === "name") startRename(hit.m);
  else if (hit.kind === "weight") setWeight(hit.m, 0, false);
  else if (hit.kind === "depth") setDepth(hit.g, -24);
});

el.canvas.addEventListener("wheel", (e) => {
  if (!overviewShown) return;
  const { x, y } = toDesign(e);
  const hit = hitTest(x, y);
  if (!hit || (hit.kind !== "weight" && hit.kind !== "depth")) return;
  e.preventDefault();
  const d = e.deltaY || e.deltaX;
  if (!d) return;
  const step = d < 0 ? 1 : -1;
  if (hit.kind === "weight") setWeight(hit.m, hit.m.pr + step, false);
  else setDepth(hit.g, shownDepth(hit.g) + step);
}, { passive: false });

// Any click elsewhere closes the menus.
document.addEventListener("pointerdown", (e) => {
  if (!el.zoomMenu.contains(e.target) && e.target !== el.zoom) el.zoomMenu.hidden = true;
  if (menuFor && !el.chipMenu.contains(e.target)) closeChipMenu();
});

// ---------------------------------------------------------------- version and place

let version = "";
function describePlace(p) {
  const here = num(p.here, 0);
  const first = version.split(" ")[0];
  return `Quillane ${version} ${DOT} runs in ${p.process}, process ${p.pid} ${DOT} ${here} Quillane ${first} ${here === 1 ? "mic" : "mics"} in that process`;
}
function askPlace() {
  Promise.resolve(send("getPlace")).then((p) => {
    if (!p || typeof p !== "object") return;
    window.__quillanePlace = p;
    el.version.title = describePlace(p);
  }).catch(() => {});
}

// ---------------------------------------------------------------- start

for (const s of Object.values(relays)) {
  s.valueChangedEvent.addListener(() => { drawHeader(); drawClean(); });
  s.propertiesChangedEvent.addListener(() => { drawHeader(); drawClean(); });
}
for (const t of Object.values(toggles)) {
  t.valueChangedEvent.addListener(() => { drawHeader(); redraw(); });
  t.propertiesChangedEvent.addListener(drawHeader);
}

window.__JUCE__.backend.addEventListener("meters", onMeters);
window.__JUCE__.backend.addEventListener("group", onGroup);
window.__qlReady = true;

Promise.resolve(send("getInfo")).then((info) => {
  if (info && typeof info === "object" && info.version !== undefined) {
    version = String(info.version);
    el.version.textContent = "v" + version;
  }
}).catch(() => {}).finally(() => {
  askPlace();
  setInterval(askPlace, 5000);
});
Promise.resolve(send("getZoom")).then((z) => {
  if (typeof z === "number" && z > 0) {
    nativeZoom = z;
    fit();
  }
}).catch(() => {});

// The canvas draws text too: redraw as each face arrives.
for (const weight of [400, 500, 600]) {
  for (const numeric of [false, true]) document.fonts.load(font(weight, 12, numeric)).then(redraw).catch(() => {});
}

drawHeader();
drawClean();
fit();
