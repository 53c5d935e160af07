// The gateway's live page: one stream of server-sent events (/events)
// feeds every view. Everything shown is put in as text (textContent),
// never as markup: names, log lines and clients' labels come from outside.
"use strict";

const MAX_LIVE = 2000;   // exchanges shown at most
const MAX_LOG = 1000;    // log lines kept
const CHART_SECONDS = 600;

const page = {
  // Keyed by names from the configuration, which may be "__proto__" or "constructor": no prototype.
  setup: null, state: null, previous: null, history: {}, exchanges: Object.create(null), log: [],
  paused: false, view: "buses",
};

function $(id) { return document.getElementById(id); }

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text === null || text === undefined ? "" : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function fill(tbody, rows) {
  // Rows are arrays of [text, className] or a function that adds the cell itself.
  const fragment = document.createDocumentFragment();
  for (const row of rows) {
    const tr = document.createElement("tr");
    for (const item of row.cells) {
      if (typeof item === "function") item(tr);
      else cell(tr, item[0], item[1]);
    }
    if (row.key) tr.dataset.key = row.key;
    fragment.appendChild(tr);
  }
  tbody.replaceChildren(fragment);
}

function clock(seconds) {
  if (!seconds) return "";
  const d = new Date(seconds * 1000);
  return d.toLocaleTimeString([], { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0");
}

function age(seconds) {
  if (seconds === null || seconds === undefined) return "";
  const s = Math.max(0, Date.now() / 1000 - seconds);
  if (s < 60) return s.toFixed(1) + " s";
  if (s < 3600) return (s / 60).toFixed(1) + " min";
  return (s / 3600).toFixed(1) + " h";
}

function percent(share) { return share === undefined || share === null ? "" : (share * 100).toFixed(1) + " %"; }

function matches(filter, texts) {
  const wanted = filter.value.trim().toLowerCase();
  return !wanted || texts.some(t => String(t).toLowerCase().includes(wanted));
}

// -- the configuration's lookups -------------------------------------------------

function configured(kind) { return page.setup ? page.setup.config[kind] || [] : []; }
function busOf(module) { const m = configured("modules").find(x => x.name === module); return m ? m.bus : ""; }
function pointConfig(module, name) { return configured("points").find(p => p.module === module && p.name === name); }

// -- buses ------------------------------------------------------------------------------

function failedReads(snapshot) {
  let failed = 0;
  for (const m of Object.values(snapshot.modules || {}))
    for (const [kind, count] of Object.entries(m.outcomes || {})) if (kind !== "value" && kind !== "DONE") failed += count;
  return failed;
}

function totalExchanges(snapshot) {
  let total = 0;
  for (const m of Object.values(snapshot.modules || {})) for (const count of Object.values(m.outcomes || {})) total += count;
  return total;
}

function rate(bus, snapshot) {
  const before = page.previous && page.previous.buses[bus] && page.previous.buses[bus].snapshot;
  if (!before || !snapshot || snapshot.time <= before.time) return "";
  return ((totalExchanges(snapshot) - totalExchanges(before)) / (snapshot.time - before.time)).toFixed(1);
}

function renderBuses() {
  const rows = [];
  for (const bus of configured("buses")) {
    const entry = (page.state && page.state.buses[bus.name]) || {};
    const s = entry.snapshot;
    const up = entry.alive && entry.reported && s && s.open;
    let why = "";
    if (!entry.alive) why = "its worker is not running";
    else if (!entry.reported) why = "its worker is starting";
    else if (s && !s.open) why = s.problem || "the device is not open";
    const clients = s && s.share ? Object.keys(s.share.clients || {}) : [];
    const share = s && s.share ? s.share.connected + " connected" + (clients.length ? " (" + clients.join(", ") + ")" : "") : "not shared";
    rows.push({ key: bus.name, cells: [
      [bus.name], [up ? "up" : "offline" + (why ? ": " + why : ""), up ? "ok state" : "bad state"],
      [bus.device, "mono"], [bus.rate + " kbit/s"], [s ? rate(bus.name, s) : ""], [s ? failedReads(s) : ""],
      [s ? percent(s.duty_cycle) : ""], [s ? percent(s.command_share) : ""], [share],
      [s ? (s.mqtt.connected ? "connected" : "away") : "", s && s.mqtt.connected ? "ok" : "bad"],
      [entry.restarts || 0],
    ] });
  }
  fill($("table-buses").tBodies[0], rows);
  if (page.setup) {
    $("about").textContent = "belvan " + page.setup.version + ", up " + age(page.setup.started) +
      (page.state && Object.values(page.state.dropped || {}).some(n => n) ? "; some exchanges were not shown (the gateway was busy)" : "");
  }
}

// -- modules ------------------------------------------------------------------------------

function quantile(rtt, q) {
  if (!rtt || !rtt.count) return "";
  const wanted = q * rtt.count;
  for (let i = 0; i < rtt.cumulative.length; i++) {
    if (rtt.cumulative[i] >= wanted) return i < rtt.buckets.length ? "≤ " + (rtt.buckets[i] * 1000).toFixed(1) + " ms" : "> " + (rtt.buckets[rtt.buckets.length - 1] * 1000).toFixed(0) + " ms";
  }
  return "";
}

function renderModules() {
  const rows = [];
  for (const module of configured("modules")) {
    const entry = page.state && page.state.buses[module.bus];
    const s = entry && entry.snapshot;
    const m = s && s.modules[module.name];
    if (!matches($("modules-filter"), [module.bus, module.name, module.address])) continue;
    const since = page.state && page.state.since[module.bus + "/" + module.name];
    let last = null;
    if (m) for (const p of Object.values(m.points)) if (p.last_success && (!last || p.last_success > last)) last = p.last_success;
    const state = !m || m.online === null ? "not yet known" : m.online ? "answering" : "offline";
    rows.push({ key: module.bus + "/" + module.name, cells: [
      [module.bus], [module.name], [module.address],
      [state, m && m.online === false ? "bad state" : m && m.online ? "ok state" : "state"],
      [since && m && m.online !== null ? clock(since) : ""], [last ? age(last) + " ago" : ""],
      [m ? m.failures : ""], [m ? quantile(m.rtt, 0.5) : ""], [m ? quantile(m.rtt, 0.99) : ""],
      [s ? s.late_bytes : ""], [m && m.backoff ? "probing every " + m.backoff.toFixed(1) + " s" : ""],
    ] });
  }
  fill($("table-modules").tBodies[0], rows);
}

// Commands, where the configuration lets the page send them: built once,
// so that what is typed is kept while the views change.
function buildCommands() {
  const commands = configured("commands");
  if (!page.setup.config.page.commands || !commands.length || $("table-commands").tBodies[0].rows.length) return;
  $("commands").hidden = false;
  const tbody = $("table-commands").tBodies[0];
  for (const command of commands) {
    const tr = document.createElement("tr");
    tr.dataset.key = command.module + "/" + command.name;
    cell(tr, command.module);
    cell(tr, command.name);
    const input = document.createElement("input");
    input.type = "text";
    input.disabled = command.operation === "simple";
    input.placeholder = command.operation === "simple" ? "no argument" : "as over MQTT";
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Send";
    for (const element of [input, button]) {
      const td = document.createElement("td");
      td.appendChild(element);
      tr.appendChild(td);
    }
    const result = cell(tr, "", "result");
    button.addEventListener("click", async () => {
      result.textContent = "sent, waiting for its turn";
      result.className = "result";
      try {
        const answer = await fetch("command", { method: "POST", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ module: command.module, command: command.name,
            payload: command.operation === "simple" ? "PRESS" : input.value }) });
        const json = (answer.headers.get("Content-Type") || "").startsWith("application/json");
        const data = json ? await answer.json() : { outcome: "refused", error: (await answer.text()).trim() };
        result.textContent = data.outcome + (data.error ? ": " + data.error : "");
        result.className = "result " + (data.outcome === "DONE" ? "ok" : "bad");
      } catch (error) {
        result.textContent = "the gateway cannot be reached";
        result.className = "result bad";
      }
    });
    tbody.appendChild(tr);
  }
}

// -- points ------------------------------------------------------------------------------

function chart(key) {
  return tr => {
    const td = document.createElement("td");
    const canvas = document.createElement("canvas");
    canvas.width = 160; canvas.height = 28;
    td.appendChild(canvas);
    tr.appendChild(td);
    const series = (page.history[key] || []).filter(([t]) => t >= Date.now() / 1000 - CHART_SECONDS);
    if (series.length < 2) return;
    const g = canvas.getContext("2d");
    const t0 = series[0][0], t1 = series[series.length - 1][0];
    let low = Math.min(...series.map(s => s[1])), high = Math.max(...series.map(s => s[1]));
    if (high === low) { high += 1; low -= 1; }
    g.strokeStyle = "#0969da"; g.lineWidth = 1.5; g.beginPath();
    series.forEach(([t, v], i) => {
      const x = 2 + (canvas.width - 4) * (t1 > t0 ? (t - t0) / (t1 - t0) : 1);
      const y = canvas.height - 2 - (canvas.height - 4) * (v - low) / (high - low);
      if (i) g.lineTo(x, y); else g.moveTo(x, y);
    });
    g.stroke();
  };
}

function renderPoints() {
  const rows = [];
  for (const point of configured("points")) {
    const bus = busOf(point.module);
    const entry = page.state && page.state.buses[bus];
    const m = entry && entry.snapshot && entry.snapshot.modules[point.module];
    const p = m && m.points[point.name];
    if (!matches($("points-filter"), [bus, point.module, point.name])) continue;
    const value = p && p.last_success !== null ? String(p.value) + (point.unit ? " " + point.unit : "") : "";
    const error = p && p.state && p.state !== "ok" ? p.state : "";
    const key = bus + "/" + point.module + "/" + point.name;
    rows.push({ key, cells: [[bus], [point.module], [point.name], [value, "value"], [p ? age(p.last_success) : ""],
      [error, error ? "bad" : ""], chart(key)] });
  }
  fill($("table-points").tBodies[0], rows);
}

// -- the live bus ------------------------------------------------------------------------------

function answer(event) {
  if (event.outcome === "value") {
    const v = event.value;
    if (v && typeof v === "object" && typeof v.hex === "string") return v.hex ? v.hex.match(/../g).join(" ") : "(no data)";
    return "value " + v;
  }
  if (event.outcome === "DSC") return "silence (DSC)";
  return String(event.outcome);
}

function whoKind(who) { return who === "poll" || who === "command" ? who : "share"; }

function parseAddress(text) {
  const t = text.trim().toLowerCase();
  if (!t) return null;
  const n = t.startsWith("0x") ? parseInt(t.slice(2), 16) : parseInt(t, 10);
  return Number.isNaN(n) ? -1 : n;
}

function renderLive() {
  const bus = $("live-bus").value;
  const events = page.exchanges[bus] || [];
  const address = parseAddress($("live-address").value);
  const outcome = $("live-outcome").value, who = $("live-who").value;
  const rows = [];
  for (let i = events.length - 1; i >= 0 && rows.length < MAX_LIVE; i--) {
    const e = events[i];
    const request = typeof e.request === "string" ? e.request : "";
    const bytes = request.match(/../g) || [];
    const addr = bytes.length ? parseInt(bytes[0], 16) : null;
    if (address !== null && addr !== address) continue;
    const ok = e.outcome === "value" || e.outcome === "DONE";
    if (outcome === "ok" && !ok) continue;
    if (outcome === "fail" && ok) continue;
    if (who && whoKind(e.who) !== who) continue;
    rows.push({ cells: [[clock(e.time)], [addr === null ? "" : addr], [bytes.length > 1 ? "0x" + bytes[1] : ""],
      [bytes.join(" "), "mono"], [answer(e), ok ? "" : "bad"],
      [e.outcome === "DSC" ? "" : Number(e.rtt_ms).toFixed(3) + " ms"], [String(e.who)]] });
  }
  fill($("table-live").tBodies[0], rows);
  $("live-count").textContent = events.length + " exchanges kept here" + (page.paused ? ", paused" : "");
  $("live-download").href = "capture.pcapng?bus=" + encodeURIComponent(bus) + "&seconds=" + $("live-minutes").value;
  $("live-download").setAttribute("download", "");
}

// -- log and configuration ---------------------------------------------------------------------------

const LEVELS = { info: 0, warning: 1, error: 2 };

function renderLog() {
  const least = LEVELS[$("log-level").value] || 0;
  const rows = [];
  for (let i = page.log.length - 1; i >= 0; i--) {
    const r = page.log[i];
    if ((LEVELS[r.level] || 0) < least) continue;
    if (!matches($("log-filter"), [r.message, r.source, r.event])) continue;
    rows.push({ cells: [[clock(r.time)], [r.level, r.level === "info" ? "" : r.level], [r.source], [r.message, "message"]] });
  }
  fill($("table-log").tBodies[0], rows);
}

function flatten(value, prefix, out) {
  if (value && typeof value === "object") {
    for (const [k, v] of Object.entries(value)) flatten(v, Array.isArray(value) ? prefix + "[" + k + "]" : (prefix ? prefix + "." : "") + k, out);
  } else out.push([prefix, value === null ? "(not set)" : String(value)]);
  return out;
}

function renderConfig() {
  if (!page.setup) return;
  const rows = flatten(page.setup.config, "", []).filter(([k, v]) => matches($("config-filter"), [k, v]))
    .map(([k, v]) => ({ cells: [[k, "mono"], [v, "mono"]] }));
  fill($("table-config").tBodies[0], rows);
}

// -- the views -----------------------------------------------------------------------

const RENDER = { buses: renderBuses, modules: renderModules, points: renderPoints, live: renderLive, log: renderLog,
  config: renderConfig };

function render() { RENDER[page.view](); }

function show() {
  const wanted = (location.hash || "#buses").slice(1);
  page.view = Object.hasOwn(RENDER, wanted) ? wanted : "buses";  // "#constructor" is no view
  for (const name of Object.keys(RENDER)) $("view-" + name).hidden = name !== page.view;
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("current", a.dataset.view === page.view);
  render();
}

let pending = false;
function later() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => { pending = false; render(); });
}

function connect() {
  const stream = new EventSource("events");
  const on = (name, handle) => stream.addEventListener(name, e => { handle(JSON.parse(e.data)); later(); });
  stream.onopen = () => { $("connection").textContent = "live"; $("connection").className = "ok"; };
  stream.onerror = () => { $("connection").textContent = "reconnecting"; $("connection").className = "bad"; };
  on("setup", data => {
    page.setup = data;
    $("gateway").textContent = data.config.gateway.id;
    buildCommands();
    const select = $("live-bus");
    if (!select.options.length) {
      for (const bus of data.config.buses) {
        const option = document.createElement("option");
        option.value = bus.name; option.textContent = bus.name;
        select.appendChild(option);
      }
    }
  });
  on("state", data => { if (data.buses) { page.previous = page.state; page.state = data; } });
  on("history", data => { page.history = data; });
  on("samples", data => {
    for (const [key, sample] of Object.entries(data)) {
      const series = page.history[key] || (page.history[key] = []);
      series.push(sample);
      while (series.length > CHART_SECONDS) series.shift();
    }
  });
  on("log", records => { page.log.push(...records); if (page.log.length > MAX_LOG) page.log.splice(0, page.log.length - MAX_LOG); });
  on("exchanges", data => {
    if (page.paused) return;
    const kept = page.exchanges[data.bus] || (page.exchanges[data.bus] = []);
    kept.push(...data.events);
    if (kept.length > MAX_LIVE) kept.splice(0, kept.length - MAX_LIVE);
  });
}

document.addEventListener("DOMContentLoaded", () => {
  window.addEventListener("hashchange", show);
  for (const id of ["modules-filter", "points-filter", "live-address", "live-outcome", "live-who", "live-bus",
    "live-minutes", "log-level", "log-filter", "config-filter"]) $(id).addEventListener("input", render);
  $("live-pause").addEventListener("click", () => {
    page.paused = !page.paused;
    $("live-pause").textContent = page.paused ? "Resume" : "Pause";
    render();
  });
  show();
  connect();
  setInterval(render, 1000);  // ages move on between events
});
