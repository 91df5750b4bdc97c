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
// when shown); and backs off after a 503 (the scheduler is busy: its queue
// of requests is full or the answer did not come in time) or a failure,
// doubling the wait up to half a minute.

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
    el("img", { class: "logo", src: "./lorvik-fox.svg", alt: "" }),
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
                             onclick: () => { if (ui.canvas.dataset.hover) openTask(ui.canvas.dataset.hover); },
                             onmouseleave: () => { ui.streamTip.hidden = true; } });
  ui.streamTip = el("div", { id: "stream-tip", class: "tip mono", hidden: "" });
  ui.streamLegend = el("div", { id: "stream-legend", class: "legend wrap" });
  ui.detail = el("section", { class: "wide", id: "worker-detail", hidden: "" });

  ui.overview = [
    el("section", { class: "wide" }, el("h2", {}, "Cluster"), cards),
    el("section", {}, el("h2", {}, "Progress by prefix"), ui.prefixes, legend),
    el("section", {}, el("h2", {}, "Task stream"), el("div", { class: "stream-box" }, ui.canvas, ui.streamTip),
       ui.streamLegend),
    el("section", { class: "wide" }, el("h2", {}, "Workers"), el("div", { class: "table-wrap" }, workersTable), ui.workersEmpty),
    ui.detail,
  ];
  ui.taskPanel = el("section", { class: "wide", id: "task-panel", hidden: "" });
  views.set("overview", { node: el("span", { hidden: "" }), polls: [], shown: null });
  const main = el(
    "main",
    {},
    ui.taskPanel,
    ...ui.overview,
    defineView("graph", "Task graph", buildGraphView),
    defineView("erred", "Erred tasks", buildErredView),
    defineView("transfers", "Transfers", buildTransfersView),
    defineView("compression", "Compression by prefix", buildCompressionView),
    defineView("groups", "Task groups", buildGroupsView),
    defineView("logs", "Logs", buildLogsView),
    defineView("spans", "Spans", buildSpansView),
  );
  const root = document.getElementById("root");
  root.replaceChildren(header, buildNav(), main);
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
    list.append(el("li", { class: "mono", title: r.key }, keyLink(r.key), detail));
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

// ---- Views -------------------------------------------------------------------------
//
// The overview and one page per report, chosen by the address's fragment
// (#graph, #erred, ...). Only the shown view polls. A report the scheduler
// does not answer in time (503) shows as not available, and is asked again
// later.

const STATE_NAMES = ["released", "waiting", "queued", "no-worker", "processing", "memory", "erred", "forgotten"];
const VIEW_NAMES = ["overview", "graph", "erred", "transfers", "compression", "groups", "logs", "spans"];
const views = new Map(); // name -> { node, polls: [Poll], shown() }
let currentView = null;

// A report's reply; on failure `node` says why, and the poll backs off.
async function ask(node, path) {
  try {
    return await getJson(path);
  } catch (e) {
    problem(node, e);
    throw e;
  }
}

function problem(node, e) {
  const unavailable = e && e.status === 503;
  node.replaceChildren(
    el(
      "div",
      { class: unavailable ? "unavailable" : "error", "data-state": unavailable ? "unavailable" : "error" },
      unavailable ? "Not available: the scheduler does not serve this report (503). Asked again shortly." : e.message,
    ),
  );
}

// A key that opens the task's detail and story when clicked.
function keyLink(key) {
  return el("a", { class: "key mono", href: "#", "data-key": key, title: key, onclick: (e) => {
    e.preventDefault();
    openTask(key);
  } }, key);
}

function table(headers, rows) {
  const head = el("tr", {}, ...headers.map((h) => el("th", { class: h.startsWith("#") ? "num" : "" }, h.replace(/^#/, ""))));
  const body = el("tbody");
  for (const cells of rows) {
    body.append(el("tr", {}, ...cells.map((c) => (c instanceof Node && c.tagName === "TD" ? c : el("td", {}, c)))));
  }
  return el("div", { class: "table-wrap" }, el("table", {}, el("thead", {}, head), body));
}

function num(value, format = formatCount) {
  return el("td", { class: "num" }, format(value));
}

// An object's members as name: value lines, values as text.
function fields(obj) {
  const list = el("dl", { class: "fields" });
  for (const [name, value] of Object.entries(obj || {})) {
    const text = value !== null && typeof value === "object" ? JSON.stringify(value) : String(value);
    list.append(el("dt", {}, name), el("dd", { class: "mono" }, text.length > 200 ? collapsed(text) : text));
  }
  return list;
}

function defineView(name, title, build) {
  const node = el("section", { class: "view wide", id: "view-" + name, hidden: "" }, el("h2", {}, title));
  const view = { node, polls: [], shown: null };
  build(view);
  views.set(name, view);
  return node;
}

function showView(name) {
  if (!VIEW_NAMES.includes(name)) name = "overview";
  if (currentView === name) return;
  currentView = name;
  for (const [other, view] of views) {
    const on = other === name;
    view.node.hidden = !on;
    for (const poll of view.polls) (on ? poll.start() : poll.stop());
    if (on && view.shown) view.shown();
  }
  // A class rather than `hidden`, which the worker detail uses for itself.
  for (const section of ui.overview) section.classList.toggle("off-view", name !== "overview");
  for (const link of ui.nav.querySelectorAll("a")) link.classList.toggle("current", link.dataset.view === name);
  document.documentElement.dataset.view = name;
}

function buildNav() {
  const titles = { overview: "Overview", graph: "Graph", erred: "Erred", transfers: "Transfers",
                   compression: "Compression", groups: "Groups", logs: "Logs", spans: "Spans" };
  ui.nav = el("nav", {}, ...VIEW_NAMES.map((n) => el("a", { href: "#" + n, "data-view": n }, titles[n])));
  return ui.nav;
}

// ---- Graph view ----------------------------------------------------------------------
//
// The snapshot of /api/graph, followed by /api/graph/transitions 150 ms after
// each reply; a new snapshot on `dropped`, on a new graph generation (at most
// every 3 s) and after the feed reconnects (a restarted scheduler's run never
// shows beside the old one). The key index is built once per snapshot and
// transitions are applied through it. Above GRAPH_NODE_LIMIT nodes the view
// draws the group graph instead, and says so.

const GRAPH_NODE_LIMIT = 250000;
const GRAPH_RELOAD_MS = 3000;
const graph = {
  snapshot: null, // { keys, prefixNames, prefix, state (Uint8Array), x, y, size, generation }
  index: null, // key -> node index
  cursor: 0,
  generation: null,
  wanted: null, // the newest generation the feed announced
  loadedAt: -Infinity,
  reloadTimer: null,
  groups: null, // the group graph, when the task graph is too large
  tasks: null, // the task count of the newest feed update
  colorBy: "state",
};

function stateColors() {
  const styles = getComputedStyle(document.documentElement);
  const read = (name) => styles.getPropertyValue(name).trim();
  return [read("--waiting"), read("--waiting"), read("--queued"), read("--queued"), read("--processing"),
          read("--done"), read("--erred"), read("--grid")];
}

// A snapshot of a few hundred thousand tasks takes the page a few hundred
// milliseconds to index and lay out: done in one go, the tab would freeze
// for that long at every reload. The steps below are generators that pause
// every few thousand nodes; a load runs them in slices of GRAPH_SLICE_MS,
// yielding to the browser in between (through a message, which unlike a
// timer is not clamped), while the previous snapshot stays on screen.
const GRAPH_SLICE_MS = 12;
const yieldChannel = new MessageChannel();
const yieldWaiters = [];
yieldChannel.port1.onmessage = () => yieldWaiters.shift()();

function yieldToBrowser() {
  return new Promise((resolve) => {
    yieldWaiters.push(resolve);
    yieldChannel.port2.postMessage(null);
  });
}

async function runSliced(steps) {
  let start = performance.now();
  for (const _ of steps) {
    if (performance.now() - start >= GRAPH_SLICE_MS) {
      await yieldToBrowser();
      start = performance.now();
    }
  }
}

function runWhole(steps) {
  for (const _ of steps);
}

// Each node's column is its depth (one more than its deepest dependency),
// written into `depth` (n entries, all -1).
function* depthSteps(n, indptr, indices, depth) {
  const stack = [];
  for (let root = 0; root < n; root++) {
    if ((root & 4095) === 4095) yield;
    if (depth[root] >= 0) continue;
    stack.push(root);
    while (stack.length) {
      const i = stack[stack.length - 1];
      let ready = true;
      let d = 0;
      for (let j = indptr[i]; j < indptr[i + 1]; j++) {
        const dep = indices[j];
        if (depth[dep] === -1) {
          depth[dep] = -2; // on the stack: a cycle (never in a task graph) stops here
          stack.push(dep);
          ready = false;
        } else if (depth[dep] >= 0) d = Math.max(d, depth[dep] + 1);
      }
      if (ready) {
        depth[i] = d;
        stack.pop();
      }
    }
  }
}

function* indexSteps(keys, index) {
  for (let i = 0; i < keys.length; i++) {
    index.set(keys[i], i);
    if ((i & 4095) === 4095) yield;
  }
}

// Positions in the canvas's own units: layers left to right, each filling
// as many sub-columns as it needs; cells shrink below a pixel for large
// graphs. Fills `out` with x, y (Float32Arrays of n) and size.
function* layoutSteps(n, depth, width, height, out) {
  const layers = new Map();
  for (let i = 0; i < n; i++) {
    const list = layers.get(depth[i]);
    if (list) list.push(i);
    else layers.set(depth[i], [i]);
    if ((i & 16383) === 16383) yield;
  }
  const order = [...layers.keys()].sort((a, b) => a - b);
  let size = Math.min(14, Math.sqrt((width * height) / Math.max(1, n)));
  let columns = 0;
  for (;;) {
    const rows = Math.max(1, Math.floor(height / size));
    columns = 0;
    for (const d of order) columns += Math.ceil(layers.get(d).length / rows);
    if (columns * size <= width || size <= 0.05) break;
    size *= 0.9;
  }
  const rows = Math.max(1, Math.floor(height / size));
  const x = new Float32Array(n);
  const y = new Float32Array(n);
  let column = 0;
  for (const d of order) {
    const list = layers.get(d);
    for (let k = 0; k < list.length; k++) {
      const i = list[k];
      x[i] = (column + Math.floor(k / rows)) * size;
      y[i] = (k % rows) * size;
      if ((k & 16383) === 16383) yield;
    }
    column += Math.ceil(list.length / rows);
  }
  Object.assign(out, { x, y, size });
}

function layerDepths(n, indptr, indices) {
  const depth = new Int32Array(n).fill(-1);
  runWhole(depthSteps(n, indptr, indices, depth));
  return depth;
}

function layout(n, depth, width, height) {
  const out = {};
  runWhole(layoutSteps(n, depth, width, height, out));
  return out;
}

function graphCanvasSize() {
  return { width: Math.max(300, ui.graphCanvas.clientWidth || 900), height: 520 };
}

// Loads count: a load that a newer one or a forgotten graph overtook while it
// yielded leaves no trace.
let graphLoads = 0;

// Waiters for the feed's count of tasks, which a load wants before choosing
// between the snapshot and the group graph.
const countWaiters = [];
const COUNT_WAIT_MS = 1000;

function feedCount() {
  if (graph.tasks !== null) return null;
  return new Promise((resolve) => {
    countWaiters.push(resolve);
    window.setTimeout(resolve, COUNT_WAIT_MS); // a feed that says nothing leaves it to the snapshot
  });
}

async function loadGraph() {
  const load = ++graphLoads;
  await feedCount();
  if (load !== graphLoads) return;
  // A run the feed already counts above the limit is shown by its groups:
  // its snapshot would only be read for its length, at a cost to the
  // scheduler and the page of a second or so per million tasks.
  if (graph.tasks !== null && graph.tasks > GRAPH_NODE_LIMIT && graph.wanted !== null) {
    const generation = graph.wanted;
    const groups = await getJson("/api/groups/graph");
    if (load !== graphLoads) return;
    showGroups(groups, graph.tasks, 0, generation);
    return;
  }
  const snap = await getJson("/api/graph");
  if (load !== graphLoads) return;
  const n = snap.keys.length;
  if (n > GRAPH_NODE_LIMIT) {
    const groups = await getJson("/api/groups/graph");
    if (load !== graphLoads) return;
    showGroups(groups, n, snap.cursor, snap.generation);
    return;
  }
  const { width, height } = graphCanvasSize();
  const depth = new Int32Array(n).fill(-1);
  await runSliced(depthSteps(n, snap.dep_indptr, snap.dep_indices, depth));
  if (load !== graphLoads) return;
  const index = new Map();
  await runSliced(indexSteps(snap.keys, index));
  if (load !== graphLoads) return;
  const placed = {};
  await runSliced(layoutSteps(n, depth, width, height, placed));
  if (load !== graphLoads) return;
  const state = Uint8Array.from(snap.state);
  const counts = new Array(8).fill(0);
  for (let i = 0; i < n; i++) counts[state[i]] += 1;
  graph.loadedAt = performance.now();
  graph.cursor = snap.cursor;
  graph.generation = snap.generation;
  graph.groups = null;
  graph.index = index;
  graph.snapshot = { keys: snap.keys, prefixNames: snap.prefix_names, prefix: snap.prefix,
                     state, counts, indptr: snap.dep_indptr, indices: snap.dep_indices,
                     ...placed, width, height,
                     image: null, // the painted nodes, for graphs drawn as pixels
                     changed: [] }; // nodes whose state changed since the last paint
  setText(ui.graphNote, n ? "" : "No tasks.");
  setData(ui.graphCanvas, "generation", String(graph.generation));
  drawGraphSoon();
}

function showGroups(groups, n, cursor, generation) {
  graph.loadedAt = performance.now();
  graph.cursor = cursor;
  graph.generation = generation;
  graph.snapshot = null;
  graph.index = null;
  graph.groups = groups;
  setText(ui.graphNote, `${formatCount(n)} tasks: too many to draw one by one, so their groups are shown.`);
  setData(ui.graphCanvas, "generation", String(graph.generation));
  drawGraphSoon();
}

async function pollTransitions() {
  if (graph.cursor === null || (!graph.snapshot && !graph.groups) || graph.generation !== graph.wanted && graph.wanted !== null &&
      performance.now() - graph.loadedAt >= GRAPH_RELOAD_MS) {
    try {
      await loadGraph();
    } catch (e) {
      graphProblem(e);
      throw e;
    }
    return;
  }
  if (graph.groups) {
    // Transitions name tasks, which the group graph does not show: its
    // states are followed by asking for it again, as often as for a snapshot
    // (and for the snapshot once the run has shrunk below the limit).
    if (performance.now() - graph.loadedAt >= GRAPH_RELOAD_MS) {
      if (graph.tasks !== null && graph.tasks <= GRAPH_NODE_LIMIT) {
        await loadGraph();
        return;
      }
      const load = graphLoads;
      graph.loadedAt = performance.now();
      const groups = await getJson("/api/groups/graph");
      if (load !== graphLoads || !graph.groups) return;
      graph.groups = groups;
      drawGraphSoon();
    }
    return;
  }
  const reply = await getJson("/api/graph/transitions?since=" + graph.cursor);
  if (reply.dropped) {
    await loadGraph();
    return;
  }
  graph.cursor = reply.cursor;
  if (graph.snapshot && reply.keys.length) {
    const { state, counts, changed } = graph.snapshot;
    const { keys, states } = reply;
    for (let k = 0; k < keys.length; k++) {
      const i = graph.index.get(keys[k]);
      if (i === undefined || state[i] === states[k]) continue;
      counts[state[i]] -= 1;
      counts[states[k]] += 1;
      state[i] = states[k];
      changed.push(i);
    }
    if (changed.length) drawGraphSoon();
  }
}

function graphProblem(e) {
  graph.snapshot = null;
  graph.groups = null;
  setData(ui.graphCanvas, "nodes", "0");
  ui.graphCanvas.getContext("2d").clearRect(0, 0, ui.graphCanvas.width, ui.graphCanvas.height);
  problem(ui.graphNote, e);
}

// The feed names the newest generation: a differing one means a graph was
// submitted (or the scheduler restarted) since the snapshot.
function noteGeneration(generation, tasks) {
  if (tasks !== undefined) {
    graph.tasks = tasks;
    for (const resolve of countWaiters.splice(0)) resolve();
  }
  if (generation === undefined || generation === graph.wanted) return;
  graph.wanted = generation;
  if (currentView === "graph") graphPoll.now();
}

// A new connection may reach a new scheduler: what the view held is dropped
// before anything of the new one is asked for.
function forgetGraph() {
  graphLoads += 1; // a load under way belongs to the old connection
  graph.tasks = null;
  graph.snapshot = null;
  graph.groups = null;
  graph.index = null;
  graph.cursor = null;
  graph.generation = null;
  if (ui.graphCanvas) {
    setData(ui.graphCanvas, "nodes", "0");
    drawGraphSoon();
  }
  if (currentView === "graph") graphPoll.now();
}

let graphDrawPending = false;

function drawGraphSoon() {
  if (graphDrawPending) return;
  graphDrawPending = true;
  window.requestAnimationFrame(() => {
    graphDrawPending = false;
    drawGraph();
  });
}

// Up to this many nodes the graph is drawn as vector shapes with its edges.
// Larger ones are painted pixel by pixel into an image kept with the snapshot:
// filling a path of 100k rectangles held the page for hundreds of
// milliseconds on every poll, while a transition now repaints only the cells
// of the nodes it changed.
const GRAPH_VECTOR_NODES = 3000;

function drawGraph() {
  const canvas = ui.graphCanvas;
  const { width, height } = graphCanvasSize();
  const ratio = window.devicePixelRatio || 1;
  let resized = false;
  if (canvas.width !== Math.round(width * ratio)) {
    canvas.width = Math.round(width * ratio);
    resized = true;
  }
  if (canvas.height !== Math.round(height * ratio)) {
    canvas.height = Math.round(height * ratio);
    resized = true;
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  const snap = graph.snapshot;
  if (graph.groups || !snap) {
    ctx.clearRect(0, 0, width, height);
    if (graph.groups) return drawGroupGraph(ctx, graph.groups, width, height, canvas);
    setData(canvas, "nodes", "0");
    return;
  }
  const n = snap.keys.length;
  const colors = stateColors();
  if (n > GRAPH_VECTOR_NODES) paintGraph(ctx, snap, colors, resized);
  else drawGraphShapes(ctx, snap, colors, width, height);
  setData(canvas, "nodes", String(n));
  STATE_NAMES.forEach((name, s) => setData(canvas, name.replace("-", ""), String(snap.counts[s])));
  setData(canvas, "drawnAt", performance.now().toFixed(1));
}

function drawGraphShapes(ctx, snap, colors, width, height) {
  snap.changed.length = 0;
  ctx.clearRect(0, 0, width, height);
  const n = snap.keys.length;
  const { x, y, size, state } = snap;
  const gap = size > 3 ? 1 : 0;
  if (size >= 4) {
    ctx.strokeStyle = colors[7];
    ctx.beginPath();
    for (let i = 0; i < n; i++) {
      for (let j = snap.indptr[i]; j < snap.indptr[i + 1]; j++) {
        const d = snap.indices[j];
        ctx.moveTo(x[d] + size / 2, y[d] + size / 2);
        ctx.lineTo(x[i] + size / 2, y[i] + size / 2);
      }
    }
    ctx.stroke();
  }
  // One pass per colour, so the fill style changes a handful of times, not per node.
  const byPrefix = graph.colorBy === "prefix";
  const groups = new Map();
  for (let i = 0; i < n; i++) {
    const c = byPrefix ? snap.prefix[i] : state[i];
    let list = groups.get(c);
    if (!list) groups.set(c, (list = []));
    list.push(i);
  }
  for (const [c, list] of groups) {
    ctx.fillStyle = byPrefix ? prefixColor(snap.prefixNames[c]) : colors[c];
    ctx.beginPath();
    for (const i of list) ctx.rect(x[i], y[i], Math.max(size - gap, 0.5), Math.max(size - gap, 0.5));
    ctx.fill();
  }
}

// A CSS colour as the 32-bit pixel value of an ImageData (read back from a
// one-pixel canvas, so any colour syntax the theme uses works).
const pixelColors = new Map();
let colorProbe = null;

function pixelColor(css) {
  let value = pixelColors.get(css);
  if (value !== undefined) return value;
  if (!colorProbe) colorProbe = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
  colorProbe.clearRect(0, 0, 1, 1);
  colorProbe.fillStyle = css;
  colorProbe.fillRect(0, 0, 1, 1);
  value = new Uint32Array(colorProbe.getImageData(0, 0, 1, 1).data.buffer)[0];
  if (pixelColors.size >= 1000) pixelColors.clear();
  pixelColors.set(css, value);
  return value;
}

// Paints the snapshot's nodes as cells of device pixels. The whole image is
// painted again only when what it shows changed (a new snapshot, size, theme
// or colouring); otherwise only the cells of the nodes that changed state, and
// only their bounding box is copied to the canvas.
function paintGraph(ctx, snap, colors, resized) {
  const canvas = ctx.canvas;
  const W = canvas.width;
  const H = canvas.height;
  const byPrefix = graph.colorBy === "prefix";
  const look = colors.join(",") + "|" + graph.colorBy;
  let image = snap.image;
  const whole = !image || resized || image.width !== W || image.height !== H || snap.look !== look;
  if (!whole && (byPrefix || !snap.changed.length)) {
    snap.changed.length = 0;
    return; // nothing a state change alters is shown
  }
  if (whole) {
    image = snap.image = new ImageData(W, H);
    snap.pixels = new Uint32Array(image.data.buffer);
    snap.look = look;
  }
  const pixels = snap.pixels;
  const r = W / snap.width;
  const cell = Math.max(1, Math.floor((snap.size - (snap.size > 3 ? 1 : 0)) * r));
  const stateColor = colors.map(pixelColor);
  const prefixColor32 = byPrefix ? snap.prefixNames.map((name) => pixelColor(prefixColor(name))) : null;
  let x0 = W;
  let y0 = H;
  let x1 = 0;
  let y1 = 0;
  const paint = (i) => {
    const px = Math.min(W - 1, Math.floor(snap.x[i] * r));
    const py = Math.min(H - 1, Math.floor(snap.y[i] * r));
    const color = byPrefix ? prefixColor32[snap.prefix[i]] : stateColor[snap.state[i]];
    const right = Math.min(W, px + cell);
    const bottom = Math.min(H, py + cell);
    for (let yy = py; yy < bottom; yy++) pixels.fill(color, yy * W + px, yy * W + right);
    if (px < x0) x0 = px;
    if (py < y0) y0 = py;
    if (right > x1) x1 = right;
    if (bottom > y1) y1 = bottom;
  };
  if (whole) {
    for (let i = 0; i < snap.keys.length; i++) paint(i);
    snap.changed.length = 0;
    ctx.putImageData(image, 0, 0);
    return;
  }
  for (const i of snap.changed) paint(i);
  snap.changed.length = 0;
  if (x1 > x0 && y1 > y0) ctx.putImageData(image, 0, 0, x0, y0, x1 - x0, y1 - y0);
}

function drawGroupGraph(ctx, g, width, height, canvas) {
  const n = g.names.length;
  const depth = layerDepths(n, g.dep_indptr, g.dep_indices);
  const { x, y, size } = layout(n, depth, width, height);
  const colors = stateColors();
  for (let i = 0; i < n; i++) {
    ctx.fillStyle = colors[g.state[i]] || colors[0];
    ctx.fillRect(x[i], y[i], Math.max(size - 2, 1), Math.max(size - 2, 1));
  }
  setData(canvas, "nodes", "0");
  setData(canvas, "groups", String(n));
  if (canvas === ui.graphCanvas) setData(canvas, "drawnAt", performance.now().toFixed(1));
}

function graphNodeAt(event) {
  const snap = graph.snapshot;
  if (!snap) return -1;
  const box = ui.graphCanvas.getBoundingClientRect();
  const px = event.clientX - box.left;
  const py = event.clientY - box.top;
  const half = Math.max(snap.size, 3) / 2;
  let best = -1;
  let bestDistance = Infinity;
  for (let i = 0; i < snap.keys.length; i++) {
    const dx = snap.x[i] + snap.size / 2 - px;
    const dy = snap.y[i] + snap.size / 2 - py;
    const distance = dx * dx + dy * dy;
    if (Math.abs(dx) <= half && Math.abs(dy) <= half && distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

const graphPoll = new Poll(150, pollTransitions);

function buildGraphView(view) {
  ui.graphCanvas = el("canvas", { id: "graph-canvas", "data-nodes": "0", onclick: (e) => {
    const i = graphNodeAt(e);
    if (i >= 0) openTask(graph.snapshot.keys[i]);
  }, onmousemove: (e) => {
    const i = graphNodeAt(e);
    if (i < 0) {
      ui.graphTip.hidden = true;
      return;
    }
    setText(ui.graphTip, `${graph.snapshot.keys[i]} · ${STATE_NAMES[graph.snapshot.state[i]] || "?"}`);
    ui.graphTip.hidden = false;
    const box = ui.graphCanvas.getBoundingClientRect();
    ui.graphTip.style.left = Math.min(e.clientX - box.left + 12, box.width - 260) + "px";
    ui.graphTip.style.top = e.clientY - box.top + 14 + "px";
  } });
  ui.graphTip = el("div", { class: "tip mono", hidden: "" });
  ui.graphNote = el("div", { id: "graph-note", class: "note" });
  const colorBy = el("select", { id: "graph-color", "aria-label": "Colour by", onchange: (e) => {
    graph.colorBy = e.target.value;
    drawGraphSoon();
  } }, el("option", { value: "state" }, "Colour by state"), el("option", { value: "prefix" }, "Colour by prefix"));
  const legend = el("div", { class: "legend" },
    el("span", {}, el("i", { class: "swatch done" }), "in memory"),
    el("span", {}, el("i", { class: "swatch erred" }), "erred"),
    el("span", {}, el("i", { class: "swatch processing" }), "processing"),
    el("span", {}, el("i", { class: "swatch queued" }), "queued"),
    el("span", {}, el("i", { class: "swatch waiting" }), "waiting or released"));
  view.node.append(el("div", { class: "controls" }, colorBy, legend), ui.graphNote,
                   el("div", { class: "stream-box" }, ui.graphCanvas, ui.graphTip));
  view.polls.push(graphPoll);
  view.shown = drawGraphSoon;
}

// ---- Erred view ----------------------------------------------------------------------

function buildErredView(view) {
  const body = el("div", { id: "erred-body" });
  view.node.append(body);
  view.polls.push(new Poll(2000, async () => {
    const report = await ask(body, "/api/erred?limit=10");
    if (!report.total) {
      body.replaceChildren(el("div", { class: "empty" }, "No erred tasks."));
      return;
    }
    const groups = table(
      ["Signature", "#Tasks", "#Roots", "Prefixes", "Sample", "Traceback"],
      report.groups.map((g) => [
        el("td", { class: "mono signature" }, g.signature),
        num(g.count),
        num(g.n_root),
        g.prefixes.map((p) => `${p.name} ×${formatCount(p.count)}`).join(", "),
        el("td", {}, keyLink(g.sample_key), g.sample_worker ? el("div", { class: "muted mono" }, g.sample_worker) : null),
        el("td", { class: "traceback" }, collapsed(g.traceback)),
      ]),
    );
    const blockers = table(
      ["Task", "Worker", "#Blocked", "#Dependents", "Error"],
      report.tasks.map((t) => [
        el("td", {}, keyLink(t.key)),
        el("td", { class: "mono" }, t.worker || "–"),
        num(t.n_dependents_blocked),
        num(t.n_dependents),
        el("td", {}, t.exception_text ? collapsed(t.exception_text) : "–"),
      ]),
    );
    body.replaceChildren(
      el("h3", {}, `Error groups (${formatCount(report.n_groups)}) · ${formatCount(report.total)} erred tasks`),
      groups,
      el("h3", {}, "Erred tasks that block the most"),
      blockers,
    );
    body.dataset.total = String(report.total);
  }));
}

// ---- Transfers and compression --------------------------------------------------------

function buildTransfersView(view) {
  const pending = el("div", { id: "transfers-pending" });
  const prefixes = el("div", { id: "transfers-prefixes" });
  view.node.append(el("h3", {}, "Pending copies"), pending, el("h3", {}, "Sent and received by prefix"), prefixes);
  view.polls.push(new Poll(1000, async () => {
    const report = await ask(pending, "/api/transfers?limit=15");
    if (!report.transfers.length) {
      pending.replaceChildren(el("div", { class: "empty" }, "No copies pending."));
      return;
    }
    pending.replaceChildren(
      el("div", { class: "muted" }, `${formatCount(report.total)} pending · ${formatBytes(report.total_bytes)}`),
      table(["Data", "From", "To", "For task", "#Size", "#Total", "#Age"], report.transfers.map((t) => [
        el("td", {}, keyLink(t.data_key)),
        el("td", { class: "mono" }, t.from_worker || "–"),
        el("td", { class: "mono" }, t.to_workers.join(", ")),
        el("td", {}, keyLink(t.for_task)),
        num(t.nbytes, formatBytes),
        num(t.total_bytes, formatBytes),
        num(t.oldest_age_ms === undefined ? NaN : t.oldest_age_ms / 1000, formatSeconds),
      ])),
    );
  }));
  view.polls.push(new Poll(1000, async () => {
    const report = await ask(prefixes, "/api/transfers/prefixes");
    let sent = 0;
    let received = 0;
    for (const p of report.prefixes) {
      sent += p.send_logical_bytes;
      received += p.recv_logical_bytes;
    }
    prefixes.dataset.sentBytes = String(sent);
    prefixes.dataset.receivedBytes = String(received);
    if (!report.prefixes.length) {
      prefixes.replaceChildren(el("div", { class: "empty" }, "Nothing sent yet."));
      return;
    }
    prefixes.replaceChildren(table(
      ["Prefix", "#Keys sent", "#Sent", "#On the wire", "#Keys received", "#Received"],
      report.prefixes.map((p) => [
        el("td", { class: "mono" }, p.prefix),
        num(p.send_keys),
        num(p.send_logical_bytes, formatBytes),
        num(p.send_wire_bytes, formatBytes),
        num(p.recv_keys),
        num(p.recv_logical_bytes, formatBytes),
      ]),
    ));
  }));
}

// "1.2 MiB → 300 KiB" per codec that carried anything.
function codecText(codecs, names) {
  if (!codecs) return "–";
  const parts = [];
  names.forEach((name, i) => {
    if (codecs.count && codecs.count[i] > 0) {
      parts.push(`${name}: ${formatBytes(codecs.logical[i])} → ${formatBytes(codecs.wire[i])}`);
    }
  });
  return parts.join(" · ") || "–";
}

function buildCompressionView(view) {
  const body = el("div", { id: "compression-body" });
  view.node.append(body);
  view.polls.push(new Poll(1000, async () => {
    const report = await ask(body, "/api/compression/prefixes");
    let net = 0;
    let disk = 0;
    for (const p of report.prefixes) {
      net += p.net ? p.net.send_logical_bytes : 0;
      disk += p.disk ? p.disk.spill_logical_bytes : 0;
    }
    body.dataset.netBytes = String(net);
    body.dataset.diskBytes = String(disk);
    if (!report.prefixes.length) {
      body.replaceChildren(el("div", { class: "empty" }, "Nothing compressed yet."));
      return;
    }
    body.replaceChildren(table(
      ["Prefix", "#Sent", "#On the wire", "Network codecs", "#Spilled", "#On disk", "Disk codecs"],
      report.prefixes.map((p) => [
        el("td", { class: "mono" }, p.prefix),
        num(p.net ? p.net.send_logical_bytes : 0, formatBytes),
        num(p.net ? p.net.send_wire_bytes : 0, formatBytes),
        el("td", { class: "mono" }, codecText(p.net && p.net.codecs, report.codecs)),
        num(p.disk ? p.disk.spill_logical_bytes : 0, formatBytes),
        num(p.disk ? p.disk.spill_disk_bytes : 0, formatBytes),
        el("td", { class: "mono" }, codecText(p.disk && p.disk.codecs, report.codecs)),
      ]),
    ));
  }));
}

// ---- Groups ----------------------------------------------------------------------------

function progressBar(g) {
  const total = g.total || 0;
  const pct = (n) => (total > 0 ? (100 * n) / total : 0).toFixed(2) + "%";
  const part = (cls, n) => {
    const span = el("span", { class: cls });
    span.style.width = pct(n);
    return span;
  };
  return el("div", { class: "bar" }, part("done", g.memory), part("erred", g.erred), part("processing", g.processing),
            part("queued", g.queued + g.no_worker), part("waiting", g.waiting + g.released));
}

function buildGroupsView(view) {
  const body = el("div", { id: "groups-body" });
  const canvas = el("canvas", { id: "groups-canvas" });
  const note = el("div", { class: "note" });
  // Groups come from a map, a named graph, an expression's layers or tuple
  // keys; a task submitted on its own joins none, which looks like a fault
  // unless said.
  const ungrouped = el("div", { class: "muted", id: "groups-ungrouped" },
                       "Tasks submitted one at a time belong to no group: the progress rows show them by prefix.");
  view.node.append(body, ungrouped, el("h3", {}, "Group graph"), note, canvas);
  view.polls.push(new Poll(2000, async () => {
    const report = await ask(body, "/api/groups");
    if (!report.groups.length) {
      body.replaceChildren(el("div", { class: "empty" }, "No groups."));
      return;
    }
    body.replaceChildren(table(
      ["Group", "Prefix", "Progress", "#Done", "#Total", "#In memory", "#Compute", "Metadata"],
      report.groups.map((g) => [
        el("td", {}, keyLink(g.example_key), el("div", { class: "muted mono" }, g.name)),
        el("td", { class: "mono" }, g.prefix),
        el("td", { class: "progress" }, progressBar(g)),
        num(g.memory + g.forgotten),
        num(g.total),
        num(g.memory_bytes, formatBytes),
        num(g.cumulative_duration, formatSeconds),
        el("td", {}, g.metadata === undefined ? "–" : collapsed(g.metadata)),
      ]),
    ));
    body.querySelector("table").id = "groups-table";
  }));
  view.polls.push(new Poll(3000, async () => {
    const g = await ask(note, "/api/groups/graph");
    note.replaceChildren();
    const width = Math.max(300, canvas.clientWidth || 900);
    const height = 260;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    drawGroupGraph(ctx, g, width, height, canvas);
  }));
}

// ---- Logs --------------------------------------------------------------------------------

function sourceText(source) {
  if (!source || typeof source !== "object") return "scheduler";
  const values = Object.values(source).filter((v) => v !== null && v !== undefined && v !== "");
  return values.length ? values.join(" ") : "scheduler";
}

function buildLogsView(view) {
  const level = el("select", { "aria-label": "Level" }, el("option", { value: "" }, "Any level"),
                   ...["debug", "info", "warn", "error"].map((l) => el("option", { value: l }, l)));
  const worker = el("input", { type: "text", placeholder: "worker (or scheduler)", "aria-label": "Worker" });
  const contains = el("input", { type: "text", placeholder: "message contains", "aria-label": "Message contains" });
  const body = el("div", { id: "logs-body" });
  const load = async () => {
    const q = new URLSearchParams();
    if (contains.value) {
      q.set("message_contains", contains.value);
      q.set("limit", "100");
    } else {
      q.set("limit", "200");
      if (level.value) q.set("level", level.value);
      if (worker.value) q.set("worker", worker.value);
    }
    let report;
    try {
      report = await getJson("/api/logs?" + q.toString());
    } catch (e) {
      problem(body, e);
      return;
    }
    if (!report.logs.length) {
      body.replaceChildren(el("div", { class: "empty" }, "No log lines."));
      return;
    }
    body.replaceChildren(table(["Time", "Level", "Source", "Target", "Message"], report.logs.map((r) => [
      el("td", { class: "mono" }, new Date(r.timestamp_ns / 1e6).toISOString().slice(11, 23)),
      el("td", { class: "level-" + r.level }, r.level),
      el("td", { class: "mono" }, sourceText(r.source)),
      el("td", { class: "mono" }, r.target),
      el("td", { class: "mono message" }, r.message.length > 300 ? collapsed(r.message) : r.message),
    ])));
  };
  const refresh = el("button", { type: "button", onclick: load }, "Refresh");
  for (const input of [level, worker, contains]) input.addEventListener("change", load);
  view.node.append(el("div", { class: "controls" }, level, worker, contains, refresh), body);
  view.shown = load; // on demand: when shown, and at each change or click
}

// ---- Spans ---------------------------------------------------------------------------------
//
// Polled by time window rather than by the newest span id: a span is logged
// when it ends, so a long one that began before later ones carries a smaller
// id, and a cursor on ids would hide it. Each poll asks from a little before
// the newest end already seen, and the overlap's repeats are dropped by
// (span_id, start_ns).

const SPAN_OVERLAP_NS = 10e9;
const SPANS_KEPT = 20000;
const SPANS_SHOWN = 200;

const spans = {
  rows: new Map(), // "span_id:start_ns" -> row
  newestEnd: null,
  serverNowMs: null,
  filter: "",
};

function mergeSpans(rows) {
  let added = 0;
  for (const r of rows) {
    const id = `${r.span_id}:${r.start_ns}`;
    if (spans.rows.has(id)) continue;
    spans.rows.set(id, r);
    added += 1;
    if (spans.newestEnd === null || r.end_ns > spans.newestEnd) spans.newestEnd = r.end_ns;
  }
  if (spans.rows.size > SPANS_KEPT) {
    const oldest = [...spans.rows.entries()].sort((a, b) => a[1].start_ns - b[1].start_ns);
    for (const [id] of oldest.slice(0, spans.rows.size - SPANS_KEPT)) spans.rows.delete(id);
  }
  return added;
}

function integer(n) {
  return BigInt(Math.max(0, Math.floor(n))).toString();
}

function buildSpansView(view) {
  const source = el("input", { type: "text", placeholder: "worker address, or scheduler", "aria-label": "Source" });
  const body = el("div", { id: "spans-body" });
  const count = el("div", { class: "muted", id: "spans-count" });
  source.addEventListener("change", () => {
    spans.rows.clear();
    spans.newestEnd = null;
    spans.filter = source.value.trim();
    poll.now();
  });
  const poll = new Poll(1000, async () => {
    const q = new URLSearchParams();
    if (spans.filter === "scheduler") {
      q.set("worker", "scheduler");
      q.set("name", "scheduler.");
    } else if (spans.filter) {
      q.set("worker", spans.filter);
    }
    q.set("limit", "5000");
    if (spans.newestEnd !== null) {
      q.set("start_ns", integer(spans.newestEnd - SPAN_OVERLAP_NS));
      q.set("end_ns", integer(Math.max(spans.newestEnd, (spans.serverNowMs || 0) * 1e6) + 3600e9));
    }
    const report = await ask(body, "/api/spans?" + q.toString());
    spans.serverNowMs = report.timestamp_ms;
    mergeSpans(report.spans);
    const rows = [...spans.rows.values()].sort((a, b) => b.end_ns - a.end_ns).slice(0, SPANS_SHOWN);
    body.dataset.spans = String(spans.rows.size);
    setText(count, `${formatCount(spans.rows.size)} spans held · ${formatCount(report.workers_responded)} of ` +
                   `${formatCount(report.workers_queried)} workers answered`);
    if (!rows.length) {
      body.replaceChildren(el("div", { class: "empty" }, "No spans."));
      return;
    }
    body.replaceChildren(table(["Name", "Source", "Ended", "#Duration", "#Count", "Keys"], rows.map((r) => [
      el("td", { class: "mono" }, r.name),
      el("td", { class: "mono" }, r.worker),
      el("td", { class: "mono" }, new Date(r.end_ns / 1e6).toISOString().slice(11, 23)),
      num(r.duration_ns / 1e9, formatSeconds),
      num(r.count === null ? NaN : r.count),
      el("td", {}, ...r.keys.slice(0, 3).map(keyLink), r.keys.length > 3 ? ` +${r.keys.length - 3}` : null),
    ])));
    body.querySelector("tbody").dataset.ids = rows.map((r) => r.span_id).join(",");
  });
  view.node.append(el("div", { class: "controls" }, source), count, body);
  view.polls.push(poll);
}

// ---- Task detail and story ------------------------------------------------------------------

function treeList(nodes) {
  if (!nodes || !nodes.length) return el("div", { class: "empty" }, "none");
  const list = el("ul", { class: "tree" });
  for (const node of nodes) {
    const item = el("li", { class: "depth-" + Math.min(node.depth, 6) }, keyLink(node.task.key),
                    " ", el("span", { class: "muted" }, node.task.state || ""),
                    node.has_more_deps ? el("span", { class: "muted" }, " …") : null);
    list.append(item);
  }
  return list;
}

function storyValue(v) {
  if (v !== null && typeof v === "object") return Array.isArray(v) ? v.map((x) => (Array.isArray(x) ? x.join("=") : String(x))).join(", ") : Object.entries(v).map(([k, x]) => `${k}=${typeof x === "object" ? JSON.stringify(x) : x}`).join(" ");
  return String(v);
}

let openKey = null;

async function openTask(key) {
  openKey = key;
  const panel = ui.taskPanel;
  panel.hidden = false;
  panel.dataset.key = key;
  const detail = el("div", { id: "task-detail" }, el("div", { class: "empty" }, "Loading…"));
  const story = el("div", { id: "task-story" }, el("div", { class: "empty" }, "Loading…"));
  panel.replaceChildren(
    el("div", { class: "panel-head" }, el("h2", { class: "mono" }, key),
       el("button", { type: "button", class: "close", "aria-label": "Close", onclick: () => {
         panel.hidden = true;
         openKey = null;
       } }, "×")),
    el("div", { class: "panel-body" }, detail, el("div", {}, el("h3", {}, "Story"), story)),
  );
  panel.scrollIntoView({ block: "nearest" });
  const path = encodeURIComponent(key);
  const [d, s] = await Promise.allSettled([getJson("/api/task/" + path), getJson("/api/story/" + path)]);
  if (openKey !== key) return;
  if (d.status === "rejected") problem(detail, d.reason);
  else {
    const r = d.value;
    detail.replaceChildren(
      el("h3", {}, "Task"), fields(r.task),
      el("h3", {}, "Waiting on"), treeList((r.waiting_on || []).map((task) => ({ task, depth: 0 }))),
      el("h3", {}, "Dependencies"), treeList(r.dependency_tree),
      el("h3", {}, "Dependents"), treeList(r.dependents_tree),
    );
    detail.dataset.loaded = "1";
  }
  if (s.status === "rejected") problem(story, s.reason);
  else {
    const events = s.value.events || s.value.story || [];
    story.replaceChildren(events.length ? table(["Time", "Event", "Details"], events.map((e) => {
      const rest = e.details || {};
      return [
        el("td", { class: "mono" }, e.timestamp_us ? new Date(e.timestamp_us / 1000).toISOString().slice(11, 23) : "–"),
        el("td", { class: "mono" }, e.kind || e.event_type || "?"),
        el("td", { class: "mono" }, capped(storyValue(rest), 600)),
      ];
    })) : el("div", { class: "empty" }, "No events retained for this task."));
    story.dataset.loaded = String(events.length);
  }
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
  noteGeneration(update.graph_generation, update.status ? update.status.tasks : undefined);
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

let connectedBefore = false;

function connect() {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + window.location.host + base + "/ws");
  socket.onopen = () => {
    if (connectedBefore) forgetGraph(); // perhaps a restarted scheduler
    connectedBefore = true;
    setConnection(true);
  };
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
window.addEventListener("hashchange", () => showView(window.location.hash.slice(1)));
showView(window.location.hash.slice(1));
connect();
