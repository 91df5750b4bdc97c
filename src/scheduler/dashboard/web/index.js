// Lorvik dashboard: workers, progress by task prefix and the task stream,
// live from the scheduler's update feed at /ws, with the cluster counters
// from /api/progress and one worker's task lists from /api/workers/{address}.
//
// Plain modern JavaScript, no build step, no requests beyond this server's
// own routes. Every route is reached under the page's base path (its path
// without trailing slashes), so the page works behind a path prefix.

const base = window.location.pathname.replace(/\/+$/, "");
const STREAM_WINDOW_NS = 60e9; // the task stream shows the last minute
const RECONNECT_MS = 1000;
const TABLE_RENDER_MS = 250;

// ---- Small helpers ---------------------------------------------------------

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (name === "class") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value);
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

function formatCount(n) {
  return Number.isFinite(n) ? Math.round(n).toLocaleString("en-US") : "–";
}

function formatSeconds(s) {
  if (!Number.isFinite(s) || s < 0) return "–";
  if (s < 1) return (s * 1000).toFixed(0) + " ms";
  if (s < 120) return s.toFixed(1) + " s";
  if (s < 7200) return (s / 60).toFixed(1) + " min";
  return (s / 3600).toFixed(1) + " h";
}

function prefixColor(name) {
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

async function getJson(path) {
  let response;
  try {
    response = await fetch(base + path, { cache: "no-store" });
  } catch (e) {
    throw new Error("API error: unreachable");
  }
  if (!response.ok) throw new Error("API error: " + response.status);
  return response.json();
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
  if (stream) stream.dirty = true;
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
  ui.apiError = el("div", { class: "error", id: "api-error" });

  ui.prefixes = el("div", { id: "prefixes" }, el("div", { class: "empty" }, "No tasks yet."));
  const legend = el(
    "div",
    { class: "legend" },
    el("span", {}, el("i", { style: "background: var(--done)" }), "in memory"),
    el("span", {}, el("i", { style: "background: var(--erred)" }), "erred"),
    el("span", {}, el("i", { style: "background: var(--processing)" }), "processing"),
    el("span", {}, el("i", { style: "background: var(--queued)" }), "queued"),
    el("span", {}, el("i", { style: "background: var(--waiting)" }), "waiting"),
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

  ui.canvas = el("canvas", { id: "task-stream", "data-events": "0" });
  ui.detail = el("section", { class: "wide", id: "worker-detail", hidden: "" });

  const main = el(
    "main",
    {},
    el("section", { class: "wide" }, el("h2", {}, "Cluster"), cards, ui.apiError),
    el("section", {}, el("h2", {}, "Progress by prefix"), ui.prefixes, legend),
    el("section", {}, el("h2", {}, "Task stream"), ui.canvas),
    el("section", { class: "wide" }, el("h2", {}, "Workers"), el("div", { class: "table-wrap" }, workersTable), ui.workersEmpty),
    ui.detail,
  );
  const root = document.getElementById("root");
  root.replaceChildren(header, main);
}

// ---- Cluster counters --------------------------------------------------------

function renderStatus(status) {
  setText(ui.cards.workers, formatCount(status.workers));
  setText(ui.cards.tasks, formatCount(status.tasks));
  setText(ui.cards.processing, formatCount(status.tasks_processing));
  setText(ui.cards.memory, formatCount(status.tasks_memory));
  setText(ui.cards.waiting, formatCount(status.tasks_waiting));
  setText(ui.cards.errors, formatCount(status.error_log_count));
}

async function pollProgress() {
  try {
    const report = await getJson("/api/progress");
    setText(ui.cards.completed, formatCount(report.tasks_completed));
    setText(ui.cards.threads, formatCount(report.total_threads));
    setText(ui.apiError, "");
  } catch (e) {
    setText(ui.apiError, e.message);
  }
}

// ---- Progress by prefix ------------------------------------------------------

const prefixRows = new Map();

function renderPrefixes(prefixes) {
  if (!prefixes.length) {
    if (prefixRows.size || !ui.prefixes.querySelector(".empty")) {
      prefixRows.clear();
      ui.prefixes.replaceChildren(el("div", { class: "empty" }, "No tasks yet."));
    }
    return;
  }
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
    row.parts.done.style.width = pct(done);
    row.parts.erred.style.width = pct(erred);
    row.parts.processing.style.width = pct(processing);
    row.parts.queued.style.width = pct(queued);
    row.parts.waiting.style.width = pct(waiting);
    row.node.dataset.done = String(done);
    row.node.dataset.total = String(total);
    const left = p.time_remaining >= 0 ? " · " + formatSeconds(p.time_remaining) + " left" : "";
    setText(row.counts, `${formatCount(done)} / ${formatCount(total)}${left}`);
  });
  for (const [name, row] of prefixRows) {
    if (!seen.has(name)) {
      row.node.remove();
      prefixRows.delete(name);
    }
  }
  const empty = ui.prefixes.querySelector(".empty");
  if (empty) empty.remove();
}

// ---- Workers -------------------------------------------------------------------

const workerRows = new Map();
let selectedWorker = null;

function meter(fraction) {
  const fill = el("span");
  fill.style.width = Math.max(0, Math.min(100, fraction * 100)).toFixed(1) + "%";
  return el("span", { class: "meter" }, fill);
}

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
      row = { tr, cells };
      workerRows.set(w.address, row);
    }
    if (ui.workersBody.children[index] !== row.tr) ui.workersBody.insertBefore(row.tr, ui.workersBody.children[index] || null);
    row.tr.classList.toggle("selected", w.address === selectedWorker);
    setText(row.cells.address, w.address);
    setText(row.cells.nthreads, formatCount(w.nthreads));
    setText(row.cells.cpu, Number.isFinite(w.cpu_percent) ? w.cpu_percent.toFixed(0) + " %" : "–");
    const memText = `${formatBytes(w.memory_used)} / ${formatBytes(w.memory_total)}`;
    if (row.cells.memory.dataset.text !== memText) {
      row.cells.memory.dataset.text = memText;
      row.cells.memory.replaceChildren(meter(w.memory_total > 0 ? w.memory_used / w.memory_total : 0), memText);
    }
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
  ui.workersEmpty.hidden = workers.length > 0;
}

function selectWorker(address) {
  selectedWorker = selectedWorker === address ? null : address;
  for (const [a, row] of workerRows) row.tr.classList.toggle("selected", a === selectedWorker);
  if (!selectedWorker) {
    ui.detail.hidden = true;
    return;
  }
  ui.detail.hidden = false;
  ui.detail.replaceChildren(el("h3", { class: "mono" }, selectedWorker), el("div", { class: "empty" }, "Loading…"));
  pollWorkerDetail();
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
  }
}

// ---- Task stream -------------------------------------------------------------

const stream = {
  events: [], // {lane, start, stop, action, prefix, erred}
  latest: 0,
  dirty: false,
};

function addTaskEvents(taskEvents) {
  for (const e of taskEvents) {
    const lane = `${e.worker} #${e.thread_id}`;
    const prefix = keyPrefix(e.key);
    for (const s of e.startstops || []) {
      stream.events.push({ lane, start: s.start_ns, stop: s.stop_ns, action: s.action, prefix, erred: e.erred });
      if (s.stop_ns > stream.latest) stream.latest = s.stop_ns;
    }
  }
  const horizon = stream.latest - STREAM_WINDOW_NS;
  if (stream.events.length && stream.events[0].stop < horizon) {
    stream.events = stream.events.filter((s) => s.stop >= horizon);
  }
  if (taskEvents.length) stream.dirty = true;
}

function drawStream() {
  stream.dirty = false;
  const canvas = ui.canvas;
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const styles = getComputedStyle(document.documentElement);
  const muted = styles.getPropertyValue("--muted").trim();
  const grid = styles.getPropertyValue("--grid").trim();
  const erredColor = styles.getPropertyValue("--erred").trim();
  const transferColor = styles.getPropertyValue("--waiting").trim();
  canvas.dataset.events = String(stream.events.length);
  if (!stream.events.length) {
    ctx.fillStyle = muted;
    ctx.font = "13px system-ui, sans-serif";
    ctx.fillText("No tasks have run yet.", 8, 20);
    return;
  }
  const lanes = [...new Set(stream.events.map((s) => s.lane))].sort();
  const laneIndex = new Map(lanes.map((l, i) => [l, i]));
  const axis = 18;
  const laneHeight = Math.max(2, Math.min(16, (height - axis) / lanes.length));
  const end = stream.latest;
  const start = end - STREAM_WINDOW_NS;
  const x = (t) => ((t - start) / STREAM_WINDOW_NS) * width;
  ctx.strokeStyle = grid;
  ctx.fillStyle = muted;
  ctx.font = "11px system-ui, sans-serif";
  for (let s = 0; s <= 60; s += 10) {
    const px = (s / 60) * width;
    ctx.beginPath();
    ctx.moveTo(px, 0);
    ctx.lineTo(px, height - axis);
    ctx.stroke();
    const label = s === 60 ? "now" : `-${60 - s}s`;
    ctx.fillText(label, Math.min(Math.max(px - 10, 0), width - 24), height - 4);
  }
  for (const s of stream.events) {
    const y = laneIndex.get(s.lane) * laneHeight;
    const x0 = x(s.start);
    const w = Math.max(1, x(s.stop) - x0);
    if (s.erred || s.action === "erred") ctx.fillStyle = erredColor;
    else if (s.action === "compute") ctx.fillStyle = prefixColor(s.prefix);
    else ctx.fillStyle = transferColor;
    ctx.fillRect(x0, y + 1, w, Math.max(1, laneHeight - 2));
  }
}

function frame() {
  if (stream.dirty) drawStream();
  window.requestAnimationFrame(frame);
}

// ---- Update feed -----------------------------------------------------------------

let pendingUpdate = null;
let renderTimer = null;

function onUpdate(update) {
  addTaskEvents(update.task_stream || []);
  pendingUpdate = update;
  if (renderTimer === null) {
    renderTimer = window.setTimeout(() => {
      renderTimer = null;
      const u = pendingUpdate;
      pendingUpdate = null;
      if (!u) return;
      renderStatus(u.status || {});
      renderPrefixes(u.prefixes || []);
      renderWorkers(u.workers || []);
    }, TABLE_RENDER_MS);
  }
}

function setConnection(open) {
  ui.connection.dataset.state = open ? "open" : "closed";
  setText(ui.connection, open ? "live" : "reconnecting");
}

function connect() {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + window.location.host + base + "/ws");
  socket.onopen = () => setConnection(true);
  socket.onmessage = (event) => {
    let update;
    try {
      update = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    onUpdate(update);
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
window.addEventListener("resize", () => {
  stream.dirty = true;
});
stream.dirty = true;
window.requestAnimationFrame(frame);
connect();
pollProgress();
window.setInterval(pollProgress, 1000);
window.setInterval(pollWorkerDetail, 1000);
