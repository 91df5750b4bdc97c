// Lorvik dashboard: workers, progress by task prefix and the task stream,
// live from the scheduler's update feed at /ws, with one worker's task lists
// from /api/workers/{address}.
//
// Plain modern JavaScript, no build step, no requests beyond this server's
// own routes. Every route is reached under the page's base path (its path
// without trailing slashes), so the page works behind a path prefix.

const base = window.location.pathname.replace(/\/+$/, "");
const STREAM_WINDOW_NS = 60e9; // the task stream shows the last minute
const RECONNECT_MS = 1000;
// The page redraws at most this often, whatever the feed's rate: updates in
// between only replace the pending one, and task events are merged as they come.
// Each redraw wakes the browser's whole frame pipeline (layout, raster,
// compositor); twice a second still reads as live.
const RENDER_MS = 500;

// ---- Small helpers ---------------------------------------------------------

// Every text the page shows came from a client or a worker (keys, prefixes,
// tracebacks, log lines, addresses), so children are only ever added as
// text nodes: nothing here parses markup. Attributes are set by name, and
// event handlers only from functions of this file.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (name === "class") node.className = value;
    else if (name.startsWith("on")) {
      if (typeof value === "function") node.addEventListener(name.slice(2), value);
    } else node.setAttribute(name, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function formatBytes(n) {
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i += 1;
  }
  return (i === 0 ? n.toFixed(0) : n.toFixed(1)) + " " + units[i];
}

// One formatter for the page: building one per call costs more than the formatting.
const countFormat = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

function formatCount(n) {
  return Number.isFinite(n) ? countFormat.format(Math.round(n)) : "–";
}

function formatSeconds(s) {
  if (!Number.isFinite(s) || s < 0) return "–";
  if (s < 1) return (s * 1000).toFixed(0) + " ms";
  if (s < 120) return s.toFixed(1) + " s";
  if (s < 7200) return (s / 60).toFixed(1) + " min";
  return (s / 3600).toFixed(1) + " h";
}

const prefixColors = new Map();

function prefixColor(name) {
  let color = prefixColors.get(name);
  if (color === undefined) {
    if (prefixColors.size >= 1000) prefixColors.clear();
    color = hashColor(name);
    prefixColors.set(name, color);
  }
  return color;
}

function hashColor(name) {
  let h = 2166136261;
  for (let i = 0; i < name.length; i++) {
    h ^= name.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  const hue = (h >>> 0) % 360;
  return `hsl(${hue}, 58%, 52%)`;
}

// The prefix of a key, as the scheduler splits it: leading quotes and
// parentheses dropped, the first hyphen-separated word and every following
// word made only of letters.
function keyPrefix(key) {
  const rest = key.replace(/^["'(]+/, "");
  const words = rest.split("-");
  if (words.length === 1 || words[0] === "") return rest;
  const kept = [words[0]];
  for (let i = 1; i < words.length; i++) {
    if (words[i] === "" || !/^[A-Za-z]+$/.test(words[i])) break;
    kept.push(words[i]);
  }
  return kept.join("-");
}

// Texts longer than this are cut in what is rendered, the rest counted.
const TEXT_CAP = 4000;

function capped(text, cap = TEXT_CAP) {
  text = String(text ?? "");
  if (text.length <= cap) return text;
  return text.slice(0, cap) + `\n… ${formatCount(text.length - cap)} more characters not shown`;
}

// A long text (a traceback, metadata) collapsed under its first line.
function collapsed(text, cls = "") {
  text = String(text ?? "");
  const first = text.split("\n").find((line) => line.trim()) || "";
  const summary = first.length > 160 ? first.slice(0, 160) + "…" : first;
  return el("details", { class: "long " + cls }, el("summary", { class: "mono" }, summary), el("pre", {}, capped(text)));
}

class ApiError extends Error {
  constructor(status) {
    super("API error: " + status);
    this.status = status;
  }
}

async function getJson(path) {
  let response;
  try {
    response = await fetch(base + path, { cache: "no-store" });
  } catch (e) {
    throw new ApiError("unreachable");
  }
  if (!response.ok) throw new ApiError(response.status);
  return response.json();
}

// ---- Polling -----------------------------------------------------------------
//
// A poll asks again only after the previous reply, so requests never pile up
// behind a slow server; asks nothing while the page is hidden (it resumes
// when shown); and backs off after a 503 (the report is busy or not built)
// or a failure, doubling the wait up to half a minute.

const BACKOFF_MAX_MS = 30000;
const polls = new Set();

class Poll {
  constructor(periodMs, run) {
    this.periodMs = periodMs;
    this.run = run; // async () => void; throws an ApiError on failure
    this.timer = null;
    this.active = false;
    this.busy = false;
    this.parked = false;
    this.failures = 0;
    polls.add(this);
  }

  start() {
    if (this.active) return;
    this.active = true;
    this.failures = 0;
    this.schedule(0);
  }

  stop() {
    this.active = false;
    this.parked = false;
    window.clearTimeout(this.timer);
    this.timer = null;
  }

  // Asks now (a click, a new generation) unless a request is on its way.
  now() {
    if (!this.active) return;
    window.clearTimeout(this.timer);
    this.schedule(0);
  }

  schedule(wait) {
    window.clearTimeout(this.timer);
    this.timer = window.setTimeout(() => this.tick(), wait);
  }

  async tick() {
    this.timer = null;
    if (!this.active || this.busy) return;
    if (document.hidden) {
      this.parked = true;
      return;
    }
    this.busy = true;
    let wait = this.periodMs;
    try {
      await this.run();
      this.failures = 0;
    } catch (e) {
      this.failures += 1;
      wait = Math.min(BACKOFF_MAX_MS, Math.max(this.periodMs, 1000) * 2 ** Math.min(this.failures, 5));
    } finally {
      this.busy = false;
    }
    if (this.active && this.timer === null) this.schedule(wait);
  }

  resume() {
    if (this.parked && this.active) {
      this.parked = false;
      this.schedule(0);
    }
  }
}

function resumePolls() {
  for (const poll of polls) poll.resume();
}

// ---- Theme -----------------------------------------------------------------

const THEME_KEY = "lorvik-theme";

function storedTheme() {
  try {
    return window.localStorage.getItem(THEME_KEY) || "light";
  } catch (e) {
    return "light";
  }
}

function applyTheme(choice) {
  let theme = choice;
  if (theme === "system") {
    theme = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  const rootClass = document.documentElement.classList;
  rootClass.remove("light", "dark");
  rootClass.add(theme === "dark" ? "dark" : "light");
  if (stream) {
    stream.colors = null;
    stream.dirty = true;
    scheduleRender();
  }
}

// ---- Layout ----------------------------------------------------------------

const ui = {};

function buildLayout() {
  const themeSelect = el(
    "select",
    { id: "theme", "aria-label": "Theme", onchange: (e) => {
      try {
        window.localStorage.setItem(THEME_KEY, e.target.value);
      } catch (err) {
        // Storage may be unavailable; the choice then lasts for this page.
      }
      applyTheme(e.target.value);
    } },
    el("option", { value: "light" }, "Light"),
    el("option", { value: "dark" }, "Dark"),
    el("option", { value: "system" }, "System"),
  );
  themeSelect.value = ["light", "dark", "system"].includes(storedTheme()) ? storedTheme() : "light";

  ui.connection = el("span", { id: "connection", "data-state": "closed" }, "connecting");
  const header = el(
    "header",
    {},
    el("img", { src: "./lorvik-fox.svg", alt: "" }),
    el("h1", {}, "Lorvik"),
    el("span", { class: "spacer" }),
    ui.connection,
    themeSelect,
  );

  ui.cards = {};
  const cardDefs = [
    ["workers", "Workers"],
    ["threads", "Threads"],
    ["tasks", "Tasks"],
    ["processing", "Processing"],
    ["memory", "In memory"],
    ["waiting", "Waiting"],
    ["completed", "Completed"],
    ["errors", "Errors logged"],
  ];
  const cards = el("div", { id: "cards" });
  for (const [id, label] of cardDefs) {
    ui.cards[id] = el("div", { class: "value mono", id: "card-" + id }, "–");
    cards.append(el("div", { class: "card" }, el("div", { class: "label" }, label), ui.cards[id]));
  }

  ui.prefixes = el("div", { id: "prefixes" }, el("div", { class: "empty" }, "No tasks yet."));
  const legend = el(
    "div",
    { class: "legend" },
    el("span", {}, el("i", { class: "swatch done" }), "in memory"),
    el("span", {}, el("i", { class: "swatch erred" }), "erred"),
    el("span", {}, el("i", { class: "swatch processing" }), "processing"),
    el("span", {}, el("i", { class: "swatch queued" }), "queued"),
    el("span", {}, el("i", { class: "swatch waiting" }), "waiting"),
  );

  ui.workersBody = el("tbody", { id: "workers-body" });
  const workersTable = el(
    "table",
    { id: "workers" },
    el(
      "thead",
      {},
      el(
        "tr",
        {},
        el("th", {}, "Address"),
        el("th", { class: "num" }, "Threads"),
        el("th", { class: "num" }, "CPU"),
        el("th", {}, "Memory"),
        el("th", { class: "num" }, "Processing"),
        el("th", { class: "num" }, "In memory"),
        el("th", { class: "num" }, "Occupancy"),
        el("th", { class: "num" }, "Spilled"),
      ),
    ),
    ui.workersBody,
  );
  ui.workersEmpty = el("div", { class: "empty" }, "No workers connected.");

  ui.canvas = el("canvas", { id: "task-stream", "data-events": "0", onmousemove: onStreamPointer,
                             onmouseleave: () => { ui.streamTip.hidden = true; } });
  ui.streamTip = el("div", { id: "stream-tip", class: "tip mono", hidden: "" });
  ui.streamLegend = el("div", { id: "stream-legend", class: "legend wrap" });
  ui.detail = el("section", { class: "wide", id: "worker-detail", hidden: "" });

  const main = el(
    "main",
    {},
    el("section", { class: "wide" }, el("h2", {}, "Cluster"), cards),
    el("section", {}, el("h2", {}, "Progress by prefix"), ui.prefixes, legend),
    el("section", {}, el("h2", {}, "Task stream"), el("div", { class: "stream-box" }, ui.canvas, ui.streamTip),
       ui.streamLegend),
    el("section", { class: "wide" }, el("h2", {}, "Workers"), el("div", { class: "table-wrap" }, workersTable), ui.workersEmpty),
    ui.detail,
  );
  const root = document.getElementById("root");
  root.replaceChildren(header, main);
}

// ---- Cluster counters --------------------------------------------------------

// All from the update: the completed count is the running total its newest
// scheduler sample carries, so the page asks the scheduler for no report of
// its own while it is busy.
function renderStatus(update) {
  const status = update.status || {};
  setText(ui.cards.workers, formatCount(status.workers));
  setText(ui.cards.tasks, formatCount(status.tasks));
  setText(ui.cards.processing, formatCount(status.tasks_processing));
  setText(ui.cards.memory, formatCount(status.tasks_memory));
  setText(ui.cards.waiting, formatCount(status.tasks_waiting));
  setText(ui.cards.errors, formatCount(status.error_log_count));
  let threads = 0;
  for (const w of update.workers || []) threads += w.nthreads;
  setText(ui.cards.threads, formatCount(threads));
  const samples = update.scheduler_timeseries || [];
  if (samples.length) setText(ui.cards.completed, formatCount(samples[samples.length - 1].tasks_completed));
}

// ---- Progress by prefix ------------------------------------------------------

const prefixRows = new Map();

// Writes only what changed: an unchanged value costs no style or layout work.
function setWidth(node, width) {
  if (node.lastWidth !== width) {
    node.lastWidth = width;
    node.style.width = width;
  }
}

function setData(node, name, value) {
  if (node.dataset[name] !== value) node.dataset[name] = value;
}

function renderPrefixes(prefixes) {
  if (!prefixes.length) {
    if (prefixRows.size || !ui.prefixes.querySelector(".empty")) {
      prefixRows.clear();
      ui.prefixes.replaceChildren(el("div", { class: "empty" }, "No tasks yet."));
    }
    return;
  }
  if (!prefixRows.size) ui.prefixes.replaceChildren();
  const seen = new Set();
  prefixes.forEach((p, index) => {
    seen.add(p.name);
    let row = prefixRows.get(p.name);
    if (!row) {
      const parts = {
        done: el("span", { class: "done" }),
        erred: el("span", { class: "erred" }),
        processing: el("span", { class: "processing" }),
        queued: el("span", { class: "queued" }),
        waiting: el("span", { class: "waiting" }),
      };
      row = {
        node: el("div", { class: "prefix-row", "data-prefix": p.name }),
        parts,
        counts: el("span", { class: "counts" }),
      };
      const bar = el("div", { class: "bar" }, parts.done, parts.erred, parts.processing, parts.queued, parts.waiting);
      row.node.append(el("span", { class: "name mono", title: p.name }, p.name), bar, row.counts);
      prefixRows.set(p.name, row);
    }
    if (ui.prefixes.children[index] !== row.node) ui.prefixes.insertBefore(row.node, ui.prefixes.children[index] || null);
    const c = p.state_counts; // released, waiting, queued, no-worker, processing, memory, erred, forgotten
    const memory = c[5];
    const erred = c[6];
    const processing = c[4];
    const queued = c[2] + c[3];
    const waiting = c[0] + c[1];
    const forgotten = c[7];
    const done = memory + forgotten;
    const total = done + erred + processing + queued + waiting;
    const pct = (n) => (total > 0 ? (100 * n) / total : 0).toFixed(2) + "%";
    setWidth(row.parts.done, pct(done));
    setWidth(row.parts.erred, pct(erred));
    setWidth(row.parts.processing, pct(processing));
    setWidth(row.parts.queued, pct(queued));
    setWidth(row.parts.waiting, pct(waiting));
    setData(row.node, "done", String(done));
    setData(row.node, "total", String(total));
    const left = p.time_remaining >= 0 ? " · " + formatSeconds(p.time_remaining) + " left" : "";
    setText(row.counts, `${formatCount(done)} / ${formatCount(total)}${left}`);
  });
  for (const [name, row] of prefixRows) {
    if (!seen.has(name)) {
      row.node.remove();
      prefixRows.delete(name);
    }
  }
}

// ---- Workers -------------------------------------------------------------------

const workerRows = new Map();
let selectedWorker = null;

function renderWorkers(workers) {
  const seen = new Set();
  workers.forEach((w, index) => {
    seen.add(w.address);
    let row = workerRows.get(w.address);
    if (!row) {
      const cells = {};
      const tr = el("tr", { class: "worker-row", "data-address": w.address, onclick: () => selectWorker(w.address) });
      for (const name of ["address", "nthreads", "cpu", "memory", "processing", "inmemory", "occupancy", "spilled"]) {
        const numeric = name !== "address" && name !== "memory";
        cells[name] = el("td", { class: numeric ? "num" : "mono" });
        tr.append(cells[name]);
      }
      const fill = el("span");
      const memText = el("span");
      cells.memory.append(el("span", { class: "meter" }, fill), memText);
      row = { tr, cells, fill, memText, selected: false };
      workerRows.set(w.address, row);
    }
    if (ui.workersBody.children[index] !== row.tr) ui.workersBody.insertBefore(row.tr, ui.workersBody.children[index] || null);
    markSelected(row, w.address === selectedWorker);
    setText(row.cells.address, w.address);
    setText(row.cells.nthreads, formatCount(w.nthreads));
    setText(row.cells.cpu, Number.isFinite(w.cpu_percent) ? w.cpu_percent.toFixed(0) + " %" : "–");
    const used = w.memory_total > 0 ? w.memory_used / w.memory_total : 0;
    setWidth(row.fill, Math.max(0, Math.min(100, used * 100)).toFixed(1) + "%");
    setText(row.memText, `${formatBytes(w.memory_used)} / ${formatBytes(w.memory_total)}`);
    setText(row.cells.processing, formatCount(w.tasks_processing));
    setText(row.cells.inmemory, formatCount(w.tasks_in_memory));
    setText(row.cells.occupancy, formatSeconds(w.occupancy));
    setText(row.cells.spilled, formatBytes(w.spilled_bytes));
  });
  for (const [address, row] of workerRows) {
    if (!seen.has(address)) {
      row.tr.remove();
      workerRows.delete(address);
    }
  }
  if (ui.workersEmpty.hidden !== workers.length > 0) ui.workersEmpty.hidden = workers.length > 0;
}

function markSelected(row, selected) {
  if (row.selected !== selected) {
    row.selected = selected;
    row.tr.classList.toggle("selected", selected);
  }
}

function selectWorker(address) {
  selectedWorker = selectedWorker === address ? null : address;
  for (const [a, row] of workerRows) markSelected(row, a === selectedWorker);
  if (!selectedWorker) {
    ui.detail.hidden = true;
    workerPoll.stop();
    return;
  }
  ui.detail.hidden = false;
  ui.detail.replaceChildren(el("h3", { class: "mono" }, selectedWorker), el("div", { class: "empty" }, "Loading…"));
  workerPoll.start();
  workerPoll.now();
}

function taskList(title, total, rows) {
  const list = el("ul");
  for (const r of rows) {
    const detail = r.nbytes > 0 ? " · " + formatBytes(r.nbytes) : "";
    list.append(el("li", { class: "mono", title: r.key }, r.key + detail));
  }
  if (!rows.length) list.append(el("li", { class: "empty" }, "none"));
  return el("div", {}, el("h2", {}, `${title} (${formatCount(total)})`), list);
}

async function pollWorkerDetail() {
  const address = selectedWorker;
  if (!address) return;
  try {
    const detail = await getJson("/api/workers/" + encodeURIComponent(address) + "?limit=1000");
    if (address !== selectedWorker) return;
    ui.detail.replaceChildren(
      el("h3", { class: "mono" }, address),
      el(
        "div",
        { class: "lists" },
        taskList("Processing", detail.processing_total, detail.processing),
        taskList("In memory", detail.in_memory_total, detail.in_memory),
        taskList("Erred", detail.erred_total, detail.erred),
      ),
    );
  } catch (e) {
    if (address !== selectedWorker) return;
    ui.detail.replaceChildren(el("h3", { class: "mono" }, address), el("div", { class: "error" }, e.message));
    throw e;
  }
}

const workerPoll = new Poll(1000, pollWorkerDetail);

// ---- Task stream -------------------------------------------------------------
//
// Events are merged as they arrive, per lane (one worker thread), into spans of
// one colour: an event that starts within half a pixel of its lane's last span
// extends that span, and so does an event narrower than a pixel whatever its
// colour. What is kept, and so what one redraw costs, is bounded by the pixels
// of the last minute rather than by the number of tasks that ran in it.

const stream = {
  lanes: new Map(), // lane -> spans {start, stop, kind, events}, in arrival order
  laneIds: new Map(), // worker -> thread id -> the same spans array as in lanes
  laneOrder: null, // sorted lane names; null after a lane came or went
  latest: 0,
  dirty: false,
  width: 0, // the canvas's CSS size, kept by a ResizeObserver
  height: 0,
  colors: null, // the theme's colours, read again after a theme change
};

// Nanoseconds one CSS pixel of the stream covers.
function nsPerPixel() {
  return STREAM_WINDOW_NS / Math.max(1, stream.width || 1000);
}

// A lane's spans, found without building its name for every event: lanes are
// held by worker and thread as well as by the name they are drawn under.
function laneSpans(worker, threadId) {
  let threads = stream.laneIds.get(worker);
  if (!threads) {
    threads = new Map();
    stream.laneIds.set(worker, threads);
  }
  let spans = threads.get(threadId);
  if (!spans) {
    const lane = `${worker} #${threadId}`;
    spans = stream.lanes.get(lane);
    if (!spans) {
      spans = [];
      stream.lanes.set(lane, spans);
      stream.laneOrder = null;
    }
    threads.set(threadId, spans);
  }
  return spans;
}

// "erred", "transfer" (any action but compute) or the computing task's prefix.
function spanKind(event, action) {
  if (event.erred || action === "erred") return "\u0000erred";
  if (action !== "compute") return "\u0000transfer";
  return keyPrefix(event.key);
}

// The span's kind is found only when it decides something: a narrow event
// joins its lane's last span whatever its kind, and a busy cluster's events
// are mostly narrow, so most events never split their key.
//
// A merged span is drawn in the colour of the kind that covers most of its
// time, so a lane of short tasks still shows what ran rather than the colour
// of whichever came first; it names its last task for the pointer.
function addSpan(spans, start, stop, event, action, pixel) {
  const last = spans[spans.length - 1];
  const kind = spanKind(event, action);
  if (last && start <= last.stop + pixel / 2 && stop >= last.start - pixel / 2 &&
      (stop - start < pixel || last.kind === kind)) {
    if (start < last.start) last.start = start;
    if (stop > last.stop) last.stop = stop;
    last.events += 1;
    last.key = event.key;
    if (kind !== last.kind || last.time) {
      if (!last.time) last.time = new Map([[last.kind, last.own]]);
      const time = (last.time.get(kind) || 0) + (stop - start);
      last.time.set(kind, time);
      if (time > last.time.get(last.kind)) last.kind = kind;
    } else {
      last.own += stop - start;
    }
    return;
  }
  spans.push({ start, stop, kind, events: 1, key: event.key, own: stop - start, time: null });
}

function addTaskEvents(taskEvents) {
  if (!taskEvents.length) return;
  const pixel = nsPerPixel();
  for (const e of taskEvents) {
    const spans = laneSpans(e.worker, e.thread_id);
    for (const s of e.startstops || []) {
      addSpan(spans, s.start_ns, s.stop_ns, e, s.action, pixel);
      if (s.stop_ns > stream.latest) stream.latest = s.stop_ns;
    }
  }
  const horizon = stream.latest - STREAM_WINDOW_NS;
  let lanesGone = false;
  for (const [lane, spans] of stream.lanes) {
    if (spans.length && spans[0].stop >= horizon) continue;
    let kept = 0;
    for (const s of spans) if (s.stop >= horizon) spans[kept++] = s;
    spans.length = kept;
    if (!kept) {
      stream.lanes.delete(lane);
      lanesGone = true;
    }
  }
  if (lanesGone) {
    stream.laneIds.clear(); // found again, by name, as their events come
    stream.laneOrder = null;
  }
  stream.dirty = true;
}

function themeColors() {
  const styles = getComputedStyle(document.documentElement);
  const read = (name) => styles.getPropertyValue(name).trim();
  return { muted: read("--muted"), grid: read("--grid"), erred: read("--erred"), transfer: read("--waiting") };
}

function kindColor(kind, colors) {
  if (kind === "\u0000erred") return colors.erred;
  if (kind === "\u0000transfer") return colors.transfer;
  return prefixColor(kind);
}

function drawStream() {
  stream.dirty = false;
  const canvas = ui.canvas;
  const ratio = window.devicePixelRatio || 1;
  const width = stream.width;
  const height = stream.height;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  if (!stream.colors) stream.colors = themeColors();
  const colors = stream.colors;
  let events = 0;
  for (const spans of stream.lanes.values()) for (const s of spans) events += s.events;
  setData(canvas, "events", String(events));
  if (!events) {
    ctx.fillStyle = colors.muted;
    ctx.font = "13px system-ui, sans-serif";
    ctx.fillText("No tasks have run yet.", 8, 20);
    return;
  }
  if (!stream.laneOrder) stream.laneOrder = [...stream.lanes.keys()].sort();
  const axis = 18;
  const laneHeight = Math.max(2, Math.min(16, (height - axis) / stream.laneOrder.length));
  const end = stream.latest;
  const start = end - STREAM_WINDOW_NS;
  const scale = width / STREAM_WINDOW_NS;
  ctx.strokeStyle = colors.grid;
  ctx.fillStyle = colors.muted;
  ctx.font = "11px system-ui, sans-serif";
  ctx.beginPath();
  for (let s = 0; s <= 60; s += 10) {
    const px = (s / 60) * width;
    ctx.moveTo(px, 0);
    ctx.lineTo(px, height - axis);
    const label = s === 60 ? "now" : `-${60 - s}s`;
    ctx.fillText(label, Math.min(Math.max(px - 10, 0), width - 24), height - 4);
  }
  ctx.stroke();
  const barHeight = Math.max(1, laneHeight - 2);
  stream.view = { start, scale, laneHeight };
  let fill = null;
  const kinds = new Set();
  stream.laneOrder.forEach((lane, index) => {
    const y = index * laneHeight + 1;
    for (const s of stream.lanes.get(lane)) {
      const x0 = (s.start - start) * scale;
      const w = (s.stop - s.start) * scale;
      const color = kindColor(s.kind, colors);
      kinds.add(s.kind);
      if (fill !== color) ctx.fillStyle = fill = color;
      // A bar wider than two pixels gives up its last one, so where one task
      // follows another at once the boundary still shows.
      ctx.fillRect(x0, y, w > 2 ? w - 1 : Math.max(1, w), barHeight);
    }
  });
  renderStreamLegend(kinds, colors);
}

// The legend lists the kinds drawn in the window, prefixes by name.
function renderStreamLegend(kinds, colors) {
  const names = [...kinds].sort();
  const text = names.join("\u0001");
  if (ui.streamLegend.dataset.kinds === text) return;
  ui.streamLegend.dataset.kinds = text;
  ui.streamLegend.replaceChildren(
    ...names.map((kind) => {
      const swatch = el("i", { class: "swatch" });
      swatch.style.background = kindColor(kind, colors);
      const label = kind === "\u0000erred" ? "erred" : kind === "\u0000transfer" ? "transfer" : kind;
      return el("span", { class: "mono", "data-prefix": label }, swatch, label);
    }),
  );
}

// The span under the pointer, or null.
function spanAt(x, y) {
  const view = stream.view;
  if (!view || !stream.laneOrder) return null;
  const lane = stream.laneOrder[Math.floor(y / view.laneHeight)];
  if (lane === undefined) return null;
  const t = view.start + x / view.scale;
  const slack = 2 / view.scale; // two pixels either side
  let best = null;
  for (const s of stream.lanes.get(lane) || []) {
    if (s.start - slack <= t && t <= s.stop + slack) {
      if (!best || Math.abs((s.start + s.stop) / 2 - t) < Math.abs((best.start + best.stop) / 2 - t)) best = s;
    }
  }
  return best ? { lane, span: best } : null;
}

function onStreamPointer(event) {
  const box = ui.canvas.getBoundingClientRect();
  const hit = spanAt(event.clientX - box.left, event.clientY - box.top);
  if (!hit) {
    ui.streamTip.hidden = true;
    delete ui.canvas.dataset.hover;
    return;
  }
  const s = hit.span;
  const more = s.events > 1 ? ` and ${formatCount(s.events - 1)} more` : "";
  const text = `${s.key}${more} · ${formatSeconds((s.stop - s.start) / 1e9)} · ${hit.lane}`;
  setData(ui.canvas, "hover", s.key);
  setText(ui.streamTip, text);
  ui.streamTip.hidden = false;
  ui.streamTip.style.left = Math.min(event.clientX - box.left + 12, box.width - 260) + "px";
  ui.streamTip.style.top = event.clientY - box.top + 14 + "px";
}

// ---- Rendering -------------------------------------------------------------------

let pendingUpdate = null;
let renderPending = false;
let lastRender = -Infinity;

// One render for everything that changed, at most every RENDER_MS and never
// while the page is hidden (it shows the newest update when shown again).
function scheduleRender() {
  if (renderPending || document.hidden) return;
  renderPending = true;
  const wait = Math.max(0, lastRender + RENDER_MS - performance.now());
  window.setTimeout(() => window.requestAnimationFrame(render), wait);
}

function render() {
  renderPending = false;
  lastRender = performance.now();
  const u = pendingUpdate;
  pendingUpdate = null;
  if (u) {
    renderStatus(u);
    renderPrefixes(u.prefixes || []);
    renderWorkers(u.workers || []);
  }
  if (stream.dirty) drawStream();
}

// ---- Update feed -----------------------------------------------------------------

function onUpdate(update) {
  addTaskEvents(update.task_stream || []);
  pendingUpdate = update;
  scheduleRender();
}

function setConnection(open) {
  setData(ui.connection, "state", open ? "open" : "closed");
  setText(ui.connection, open ? "live" : "reconnecting");
}

// Parsing the feed is most of what an open page costs, so a hidden page
// parses nothing: it keeps only the newest message's text and reads that one
// when shown again. The task stream goes on from there, with a gap for the
// time the page was hidden.
let hiddenText = null;

// The page shows nothing of the two span streams, yet on a busy cluster they
// are most of an update's text (thousands of spans every tenth of a second),
// so they are cut out before parsing. Both bounds are member names of the
// top level, which the server writes in this order; neither can be found
// inside a string (a quote there is escaped, and the quote that closes one is
// never followed by a letter), and no nested object has these keys. Each
// occurs once at most, so the end is looked for from the text's end: only
// the few small members after the streams are read to find it, not the
// streams themselves. Where either is missing the whole text is parsed.
const SPANS_FROM = ',"scheduler_stream":';
const SPANS_TO = ',"scheduler_timeseries":';

function withoutSpanStreams(text) {
  const from = text.indexOf(SPANS_FROM);
  if (from < 0) return text;
  const to = text.lastIndexOf(SPANS_TO);
  if (to < from) return text;
  return text.slice(0, from) + text.slice(to);
}

function onMessage(text) {
  let update;
  try {
    update = JSON.parse(withoutSpanStreams(text));
  } catch (e) {
    return;
  }
  onUpdate(update);
}

function connect() {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + window.location.host + base + "/ws");
  socket.onopen = () => setConnection(true);
  socket.onmessage = (event) => {
    if (document.hidden) {
      hiddenText = event.data;
      return;
    }
    onMessage(event.data);
  };
  socket.onclose = () => {
    setConnection(false);
    window.setTimeout(connect, RECONNECT_MS);
  };
}

// ---- Start -------------------------------------------------------------------------

buildLayout();
if (window.matchMedia) {
  window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
    if (storedTheme() === "system") applyTheme("system");
  });
}
// The canvas's size is read only here, so a render never forces a layout.
new ResizeObserver((entries) => {
  const box = entries[entries.length - 1].contentRect;
  stream.width = box.width;
  stream.height = box.height;
  stream.dirty = true;
  scheduleRender();
}).observe(ui.canvas);
document.addEventListener("visibilitychange", () => {
  if (document.hidden) return;
  resumePolls();
  if (hiddenText !== null) {
    const text = hiddenText;
    hiddenText = null;
    onMessage(text);
  }
  stream.dirty = true;
  scheduleRender();
});
connect();
