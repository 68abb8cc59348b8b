// A stand-in for the plug-in's native side, so the page can be opened in an
// ordinary browser for development and tests. Inside the plug-in the bridge has
// defined window.__JUCE__ before any page script runs, and this file does nothing.
//
// It answers the same protocol the bridge speaks: relay states by name, native
// functions through "__juce__invoke" / "__juce__complete", and the "meters" and
// "group" events. With "?mock=manual" in the page address it sends no events of
// its own; tests then drive the page through window.__qlMock.
(function () {
  "use strict";
  if (typeof window.__JUCE__ !== "undefined") return;

  const manual = /[?&]mock=manual\b/.test(location.search);
  const peersWanted = (() => {
    const m = /[?&]mics=(\d+)/.exec(location.search);
    return m ? Math.max(1, Math.min(8, parseInt(m[1], 10))) : 4;
  })();

  const functions = [
    "getInfo", "getPlace", "undo", "redo", "getZoom", "setZoom", "setMicName", "setMicNameOf",
    "setMicOrder", "setMicMute", "setMicWeight", "setMicGroup", "setGroupClean", "setGroupRustle",
    "setGroupDepth", "setGroupBypass", "log",
  ];

  // Scaled values and ranges as the processor's parameters have them.
  const sliders = {
    amount: { start: 0, end: 100, skew: 1, interval: 0.1, value: 80, name: "Clean", label: "%" },
    mode: { start: 0, end: 1, skew: 1, interval: 1, value: 0, name: "Mode", label: "" },
    link: { start: 0, end: 4, skew: 1, interval: 1, value: 0, name: "Link", label: "" },
    weight: { start: -6, end: 6, skew: 1, interval: 1, value: 0, name: "Weight", label: "dB" },
    sgDepth: { start: -36, end: -12, skew: 1, interval: 1, value: -24, name: "Safeguard depth", label: "dB" },
  };
  const toggles = { bypass: false, group: false, rustle: false, mute: false };

  const listeners = new Map();
  let nextListener = 0;

  function deliver(eventId, payload) {
    const list = listeners.get(eventId);
    if (!list) return;
    for (const fn of Array.from(list.values())) fn(payload);
  }

  const mock = {
    calls: [],          // every native call: {name, params}
    relayLog: [],       // every relay message from the page: {name, eventType, value}
    emit(eventId, payload) { deliver(eventId, payload); },
    setSlider(name, scaled) {
      if (!sliders[name]) return;
      sliders[name].value = scaled;
      deliver("__juce__slider" + name, { eventType: "valueChanged", value: scaled });
    },
    setToggle(name, on) {
      if (!(name in toggles)) return;
      toggles[name] = !!on;
      deliver("__juce__toggle" + name, { eventType: "valueChanged", value: !!on });
    },
    slider(name) { return sliders[name] ? sliders[name].value : undefined; },
    toggle(name) { return toggles[name]; },
    callsOf(name) { return mock.calls.filter((c) => c.name === name).map((c) => c.params); },
    clear() { mock.calls.length = 0; mock.relayLog.length = 0; },
    ownName: "",
    peers: [],
  };
  window.__qlMock = mock;

  function sliderProperties(s) {
    return {
      eventType: "propertiesChanged", start: s.start, end: s.end, skew: s.skew, name: s.name,
      label: s.label, numSteps: Math.round((s.end - s.start) / (s.interval || 0.01)) + 1,
      interval: s.interval, parameterIndex: -1,
    };
  }

  function handleRelay(kind, name, payload) {
    mock.relayLog.push({ name, eventType: payload.eventType, value: payload.value });
    if (kind === "slider") {
      const s = sliders[name];
      if (!s) return;
      if (payload.eventType === "requestInitialUpdate") {
        deliver("__juce__slider" + name, sliderProperties(s));
        deliver("__juce__slider" + name, { eventType: "valueChanged", value: s.value });
      } else if (payload.eventType === "valueChanged") {
        const v = Number(payload.value);
        if (Number.isFinite(v)) s.value = Math.min(s.end, Math.max(s.start, v));
      }
    } else {
      if (!(name in toggles)) return;
      if (payload.eventType === "requestInitialUpdate") {
        deliver("__juce__toggle" + name, { eventType: "propertiesChanged", name, parameterIndex: -1 });
        deliver("__juce__toggle" + name, { eventType: "valueChanged", value: toggles[name] });
      } else if (payload.eventType === "valueChanged") {
        toggles[name] = !!payload.value;
      }
    }
  }

  const clampInt = (v, lo, hi) => Math.max(lo, Math.min(hi, Math.trunc(Number(v) || 0)));
  const ownNumber = () => Math.round(sliders.link.value);

  function peerAt(place, id) {
    return mock.peers.find((p) => p.place === (place | 0) && p.id === (id | 0));
  }

  const natives = {
    getInfo: () => ({ version: "1.0.0", latency: 0 }),
    getPlace: () => ({ process: "browser", pid: 0, here: 1 + mock.peers.length, scanMs: 0.01, others: [] }),
    undo: () => true,
    redo: () => true,
    getZoom: () => 0,
    setZoom: (args) => {
      if (args.length === 0) return 720;
      const x = clampInt(args[0], -1e6, 1e6) * 720;
      return x < 54000 ? 540 : Math.min(Math.floor(x / 100), 1800);
    },
    setMicName: (args) => {
      mock.ownName = String(args.length ? args[0] : "").trim().slice(0, 40);
      return mock.ownName;
    },
    setMicNameOf: (args) => {
      const p = args.length >= 3 && peerAt(args[0], args[1]);
      if (p) p.name = String(args[2]).trim().slice(0, 40);
      if (args.length >= 3 && ownRow.place === (args[0] | 0) && ownRow.id === (args[1] | 0))
        mock.ownName = String(args[2]).trim().slice(0, 40);
      return true;
    },
    setMicOrder: (args) => {
      let k = 0;
      if (args.length && Array.isArray(args[0])) {
        for (const pair of args[0]) {
          if (!Array.isArray(pair) || pair.length < 2) continue;
          const row = allRows().find((r) => r.place === (pair[0] | 0) && r.id === (pair[1] | 0));
          if (row && k < 1000) row.order = k + 1;
          k++;
        }
      }
      return k;
    },
    setMicMute: (args) => {
      const p = args.length >= 3 && peerAt(args[0], args[1]);
      if (p) p.mu = args[2] ? 1 : 0;
      return true;
    },
    setMicWeight: (args) => {
      const p = args.length >= 3 && peerAt(args[0], args[1]);
      if (p) p.pr = clampInt(args[2], -6, 6);
      return true;
    },
    setMicGroup: (args) => {
      if (args.length < 3) return true;
      const g = Math.trunc(Number(args[2]));
      if (!(g >= 0 && g <= 4)) return true;
      const p = peerAt(args[0], args[1]);
      if (p) p.g = g;
      else if (ownRow.place === (args[0] | 0) && ownRow.id === (args[1] | 0)) mock.setSlider("link", g);
      return true;
    },
    setGroupClean: (args) => {
      if (args.length < 2) return 0;
      const n = ownNumber();
      if (n < 1 || n > 4) return 0;
      let count = 0;
      for (const p of mock.peers) {
        if (p.g !== n) continue;
        const v = Math.trunc(Number(args[0]) || 0);
        p.c = args[1] ? Math.max(0, Math.min(1000, p.c + v)) : Math.max(10, Math.min(1000, v));
        count++;
      }
      return count;
    },
    setGroupRustle: () => {
      const n = ownNumber();
      return n >= 1 && n <= 4 ? mock.peers.filter((p) => p.g === n).length : 0;
    },
    setGroupDepth: (args) => {
      if (args.length < 2) return 0;
      const g = Math.trunc(Number(args[0]) || 0);
      if (g <= 0) return 0;
      const d = clampInt(args[1], -36, -12);
      if (g === ownNumber()) sliders.sgDepth.value = d;
      let count = 0;
      if (g <= 4) for (const p of mock.peers) if (p.g === g) { p.sd = d; count++; }
      return count;
    },
    setGroupBypass: (args) => {
      const n = ownNumber();
      if (n < 1 || n > 4) return 0;
      let count = 0;
      for (const p of mock.peers) if (p.chosen === n) { p.by = args[0] ? 1 : 0; count++; }
      return count;
    },
    log: () => true,
  };

  function invoke(payload) {
    const name = String(payload && payload.name);
    const params = Array.isArray(payload && payload.params) ? payload.params : [];
    mock.calls.push({ name, params: JSON.parse(JSON.stringify(params)) });
    const fn = natives[name];
    const result = fn ? fn(params) : null;
    // The native side answers later, never inside the call.
    setTimeout(() => deliver("__juce__complete", { promiseId: payload.resultId, result }), 0);
  }

  window.__JUCE__ = {
    initialisationData: {
      __juce__platform: [],
      __juce__functions: functions,
      __juce__registeredGlobalEventIds: [],
      __juce__sliders: Object.keys(sliders),
      __juce__toggles: Object.keys(toggles),
      __juce__comboBoxes: [],
    },
    postMessage() {},
    backend: {
      addEventListener(eventId, fn) {
        if (!listeners.has(eventId)) listeners.set(eventId, new Map());
        const id = nextListener++;
        listeners.get(eventId).set(id, fn);
        return [eventId, id];
      },
      removeEventListener(token) {
        if (Array.isArray(token) && listeners.has(token[0])) listeners.get(token[0]).delete(token[1]);
      },
      emitEvent(eventId, payload) {
        if (eventId === "__juce__invoke") invoke(payload);
        else if (eventId.startsWith("__juce__slider")) handleRelay("slider", eventId.slice(14), payload || {});
        else if (eventId.startsWith("__juce__toggle")) handleRelay("toggle", eventId.slice(14), payload || {});
      },
      emitByBackend(eventId, json) { deliver(eventId, JSON.parse(json)); },
    },
  };

  // ---- a small simulated process for development: this mic and a few others ----
  const ownRow = { place: 0, id: 1, order: 0 };
  const names = ["Moderator", "Guest <b>left</b>", "", "Lectern", "Audience", "Host 2", "Spare"];
  const colours = ["#3f8fd2", "", "#d2873f", "#8a5fc9", "", "#5fc98a", ""];
  for (let i = 0; i < peersWanted - 1; i++) {
    mock.peers.push({
      place: i + 1, id: i + 2, order: 0, name: names[i % names.length], col: colours[i % colours.length],
      g: 1, chosen: 1, c: 800, mu: 0, pr: 0, sd: -24, by: 0, phase: i * 1.7,
    });
  }
  function allRows() { return [ownRow].concat(mock.peers); }

  if (manual) return;

  let t = 0;
  setInterval(() => {
    t += 0.033;
    const n = ownNumber();
    const talk = (phase) => Math.max(0, Math.sin(t * 0.7 + phase)) > 0.35;
    const ownTalk = talk(0);
    const inDb = (ownTalk ? -18 + 6 * Math.sin(t * 9) : -52) + 2 * Math.random();
    const removed = ownTalk ? -3 - 2 * Math.random() : -14 - 4 * Math.random();
    const outDb = toggles.bypass ? inDb : inDb + removed;
    const n10 = (v) => Math.round(v * 10);
    deliver("meters", {
      inRms: n10(inDb), outRms: n10(outDb), inPk: n10(inDb + 6), outPk: n10(outDb + 6),
      removed: n10(toggles.bypass ? 0 : removed), t60: 84, notches: t % 20 > 14 ? 1 : 0,
      cpu: 31 + Math.round(Math.random() * 6), latency: 0, latencyMs: 0,
      linkN: n >= 1 ? 1 + mock.peers.filter((p) => p.g === n && !p.by).length : 0,
    });
    if (n < 1) return;
    sliders.sgDepth.value = Math.round(sliders.sgDepth.value);
    const rows = [{
      p: ownRow.place, id: ownRow.id, order: ownRow.order, g: toggles.bypass ? 0 : n, name: mock.ownName,
      col: "#c9a23f", i: n10(inDb), o: n10(outDb), c: Math.round(sliders.amount.value * 10),
      mu: toggles.mute ? 1 : 0, pr: Math.round(sliders.weight.value), sd: sliders.sgDepth.value,
      by: toggles.bypass ? 1 : 0, a: ownTalk ? 0 : -200,
    }];
    for (const p of mock.peers) {
      const on = talk(p.phase) && !p.mu;
      const li = on ? -22 + 5 * Math.sin(t * 7 + p.phase) : -50 - 3 * Math.random();
      rows.push({
        p: p.place, id: p.id, order: p.order, g: p.by ? 0 : p.g, name: p.name, col: p.col,
        i: n10(li), o: n10(on ? li - 3 : li - 20), c: p.c, mu: p.mu, pr: p.pr, sd: p.sd, by: p.by,
        a: p.mu ? -600 : on ? 0 : -180,
      });
    }
    rows.sort((a, b) => {
      if ((a.order > 0) !== (b.order > 0)) return a.order > 0 ? -1 : 1;
      if (a.order > 0 && a.order !== b.order) return a.order - b.order;
      return a.id - b.id;
    });
    rows.forEach((r, k) => { r.n = k + 1; delete r.order; });
    deliver("group", { g: n, me: ownRow.place, m: rows });
  }, 33);
})();
