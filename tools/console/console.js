// The Corvane console: the page that corvane-devapi --web serves.
//
// It reads frames from corvane-devapi over /console/ws (one line of JSON
// header, then the message as it crossed the daemon's connection), keeps a
// small model of the conversation and the raw traffic, and draws that model
// at most RENDER_EVERY_MS apart: a streamed answer arrives as thousands of
// message_update lines each repeating the whole answer so far, so an answer
// keeps only its latest update (decoded when drawn, not on arrival), and the
// raw list keeps the full text of only the latest update of a message.
"use strict";

const RENDER_EVERY_MS = 200;
const RAW_KEEP = 5000; // entries in the raw list
const RAW_KEEP_BYTES = 32 << 20; // full texts kept in the raw list
const RAW_ROWS = 300; // rows drawn in the raw table
const PREVIEW = 200;
const CONV_KEEP = 2000; // conversation items

const $ = (id) => document.getElementById(id);

// ---- the model ----
let S;
function resetModel() {
  S = {
    link: false,
    connected: false, since: null,
    agent: "unknown", agentDetail: "",
    base: { in_msgs: 0, in_bytes: 0, out_msgs: 0, out_bytes: 0, agent_errors: 0 },
    counts: { in_msgs: 0, in_bytes: 0, out_msgs: 0, out_bytes: 0, agent_errors: 0 },
    skipped: 0, logDrops: 0,
    conv: [], // items, oldest first
    dirty: new Set(), // items to draw
    convReset: true,
    current: null, // the answer that updates go to
    tools: new Map(), // toolCallId -> item
    raw: [], rawNew: [], rawKeptBytes: 0, rawSeq: 0, rawReset: true, rawDropped: 0,
    types: new Set(), typesChanged: false,
    lastUpdateT: 0, lastUpdateDrawnAt: 0,
  };
}
resetModel();

// Figures a test (or a curious person, from the devtools) can read.
window.corvaneConsole = {
  stats: { frames: 0, renders: 0, maxRenderMs: 0, lastRenderAt: 0, updateLagMs: null },
  model: () => S,
};

function fmtBytes(n) {
  if (n < 1024) return n + " B";
  if (n < 1 << 20) return (n / 1024).toFixed(1) + " KiB";
  if (n < 1 << 30) return (n / (1 << 20)).toFixed(1) + " MiB";
  return (n / (1 << 30)).toFixed(2) + " GiB";
}
function fmtTime(t) {
  const d = new Date(t);
  const p = (x, w = 2) => String(x).padStart(w, "0");
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
}
function fmtAgo(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
}
function tryParse(text) {
  try { return JSON.parse(text); } catch (e) { return undefined; }
}
function compact(v, max = 2000) {
  let s;
  try { s = typeof v === "string" ? v : JSON.stringify(v); } catch (e) { s = String(v); }
  if (s === undefined) s = String(v);
  return s.length > max ? s.slice(0, max) + ` … (${s.length - max} more chars)` : s;
}
function pretty(text) {
  if (text.length > 256 * 1024) return text;
  const v = tryParse(text);
  return v === undefined ? text : JSON.stringify(v, null, 2);
}
function isObj(v) { return v !== null && typeof v === "object" && !Array.isArray(v); }

// ---- conversation items ----
function addItem(kind, fields) {
  const item = Object.assign({ kind, el: null }, fields);
  S.conv.push(item);
  S.dirty.add(item);
  if (S.conv.length > CONV_KEEP) {
    const old = S.conv.shift();
    S.dirty.delete(old);
    if (old.el) old.el.remove();
  }
  schedule();
  return item;
}
function touch(item) { S.dirty.add(item); schedule(); }

function setAgent(state, detail = "") {
  S.agent = state; S.agentDetail = detail; schedule();
}

function answerItem() {
  if (!S.current) S.current = addItem("answer", { latest: null, updates: 0, size: 0, done: false });
  return S.current;
}
function closeAnswer() {
  if (S.current) { S.current.done = true; touch(S.current); }
  S.current = null;
}

// ---- frames from corvane-devapi ----
function onFrame(data) {
  window.corvaneConsole.stats.frames++;
  const nl = data.indexOf("\n");
  const h = tryParse(nl < 0 ? data : data.slice(0, nl));
  const payload = nl < 0 ? "" : data.slice(nl + 1);
  if (!isObj(h)) return;
  switch (h.k) {
    case "hello": onHello(h); break;
    case "conn": onConn(h); break;
    case "in": case "out": onMessage(h, payload); break;
    case "log": onLog(h, payload); break;
    case "note": addItem("error", { text: h.text || payload }); break;
    case "skipped":
      S.skipped += h.count || 0;
      S.counts.in_msgs += h.count || 0; S.counts.in_bytes += h.bytes || 0;
      addItem("error", { text: `the page fell behind: ${h.count} messages (${fmtBytes(h.bytes || 0)}) not shown` });
      break;
    default: break;
  }
}

// The first frame of every link, followed by the history kept so far: the
// page starts again from it (after a lost link too).
function onHello(h) {
  for (const item of S.conv) if (item.el) item.el.remove();
  resetModel();
  S.link = true;
  S.connected = !!h.connected; S.since = h.since;
  if (isObj(h.base)) Object.assign(S.base, h.base);
  schedule();
}

function onConn(h) {
  S.connected = !!h.connected; S.since = h.t;
  addItem("life", { text: h.connected ? "daemon connected" : "daemon disconnected", bad: !h.connected, t: h.t });
  if (!h.connected) closeAnswer();
}

function onLog(h, line) {
  const f = isObj(h.f) ? h.f : {};
  addRaw({ dir: "log", t: h.t, n: line.length, ty: "log", text: line, err: f.level === "error" });
  const msg = f.msg || "";
  // The agent's starts and exits come from the daemon's own events
  // (agent_started, agent_exited), in order with the agent's lines.
  if (msg.startsWith("Pi CLI process not running") || msg.startsWith("Process not running on new_session")) {
    addItem("life", { text: "agent not running: restarting it", t: h.t });
  } else if (msg === "Interrupting the agent's work") {
    // abort/abort_bash: SIGINT to the agent's tools and their children, never
    // to the agent itself, which then ends the turn on the abort command.
    const n = Number(f.signalled) || 0;
    addItem("life", { text: `daemon interrupted the agent's work (SIGINT to ${n} process${n === 1 ? "" : "es"})`,
                      t: h.t });
  } else if (msg === "Error reading process output" || msg === "Output handler error"
             || msg === "Cannot send output: not connected to API") {
    // Lines of the agent that never reached the API; a burst of them is one item.
    S.logDrops++;
    const text = msg === "Cannot send output: not connected to API" ? "daemon dropped agent output: not connected"
      : `daemon dropped agent output: ${f.error || msg}`;
    const last = S.conv[S.conv.length - 1];
    if (last && last.kind === "error" && last.drops && last.base === text) {
      last.drops++; last.text = `${text} (×${last.drops})`; touch(last);
    } else {
      addItem("error", { label: "daemon log", text, base: text, drops: 1 });
    }
  }
}

function onMessage(h, text) {
  const dir = h.k;
  S.counts[dir + "_msgs"]++;
  S.counts[dir + "_bytes"] += h.n || 0;
  let ty = typeof h.ty === "string" ? h.ty : null;
  let obj;
  if (ty === null) {
    obj = tryParse(text);
    if (isObj(obj) && typeof obj.type === "string") ty = obj.type;
  }
  const rawTy = ty || (obj === undefined ? "(not JSON)" : "(untyped)");
  const entry = addRaw({ dir, t: h.t, n: h.n || 0, ty: rawTy, text, err: ty === "agent_error" });
  if (dir === "in" && ty === "agent_error") S.counts.agent_errors++;

  if (dir === "in" && ty === "message_update") {
    // Decoded when drawn; only the latest update of the answer is kept.
    const a = answerItem();
    if (a.rawEntry && a.rawEntry.text !== null) {
      S.rawKeptBytes -= a.rawEntry.text.length;
      a.rawEntry.text = null;
      a.rawEntry.superseded = true;
    }
    a.rawEntry = entry;
    a.latest = text; a.updates++; a.size = h.n || text.length; a.lastT = h.t;
    S.lastUpdateT = h.t;
    if (S.agent !== "running tool") setAgent("streaming");
    touch(a);
    return;
  }
  if (obj === undefined) obj = tryParse(text);
  try {
    if (dir === "out") onOut(obj, text, h);
    else onIn(obj, text, ty, h);
  } catch (e) {
    addItem("event", { label: rawTy, text: compact(text), note: "not understood: " + e.message });
  }
}

function onOut(obj, text, h) {
  const src = h.src === "terminal" ? " (from the terminal)" : "";
  if (!isObj(obj)) { addItem("control", { text: `sent${src}: ${compact(text, 300)}` }); return; }
  const t = obj.type;
  const content = typeof obj.content === "string" ? obj.content : typeof obj.message === "string" ? obj.message : null;
  if ((t === "prompt" || t === "chat" || t === "message" || t === "user_message") && content !== null) {
    closeAnswer();
    addItem("prompt", { text: content, label: "you" + src });
  } else if (t === "steer" && content !== null) {
    closeAnswer();
    addItem("steer", { text: content, label: "steer" + src });
  } else if (t === "abort" || t === "abort_bash" || t === "new_session") {
    addItem("control", { text: `→ ${t}${src}` });
    // A tool that ends in error after this was stopped by the user, not broken.
    if (t !== "new_session") for (const item of S.tools.values()) item.abortSent = true;
    if (t === "new_session") closeAnswer();
  } else {
    addItem("control", { text: `sent${src}: ${compact(text, 300)}` });
  }
}

function textOf(v) {
  if (typeof v === "string") return v;
  if (Array.isArray(v)) return v.map(textOf).join("");
  if (isObj(v)) {
    if (typeof v.text === "string") return v.text;
    if (v.content !== undefined) return textOf(v.content);
  }
  return compact(v);
}

function onIn(obj, text, ty, h) {
  if (!isObj(obj)) {
    addItem("event", { label: obj === undefined ? "not JSON" : "JSON", text: compact(text) });
    return;
  }
  switch (ty) {
    case "agent_event": {
      const d = obj.data;
      if (obj.event === "output" && isObj(d) && typeof d.text === "string") {
        const last = S.conv[S.conv.length - 1];
        if (last && last.kind === "output" && last.lines < 200) {
          last.text += "\n" + d.text; last.lines++; touch(last);
        } else {
          addItem("output", { text: d.text, lines: 1 });
        }
      } else if (obj.event === "response") {
        addResponse(d, "response");
      } else if (obj.event === "agent_started" && isObj(d)) {
        const why = { start: "", prompt: ": for a prompt", new_session: ": for new_session",
                      restart: ": restarted by the daemon" }[d.cause] ?? `: ${d.cause}`;
        const resumed = d.resumed ? ", resuming its saved conversation" : "";
        addItem("life", { text: `agent started (pid ${d.pid})${why}${resumed}` });
        // Only an agent not known to be at work becomes idle here.
        if (S.agent === "exited" || S.agent === "unknown") setAgent("idle");
      } else if (obj.event === "agent_exited" && isObj(d)) {
        const lost = d.command_lost ? "; a command it never read was lost" : "";
        closeAnswer();
        if (d.stopped) {
          // The daemon stopped it (a restart, new_session, shutdown): not a fault.
          addItem("life", { text: `agent stopped by the daemon (${d.status})${lost}`, bad: !!d.command_lost });
          setAgent("exited", "stopped");
        } else {
          const ok = d.status === "exit status 0";
          addItem("life", { text: `agent exited${ok ? " (status 0)" : ": " + d.status}${lost}`, bad: !ok || !!d.command_lost });
          setAgent("exited", ok ? "status 0" : d.status);
        }
      } else {
        addItem("event", { label: `agent_event ${obj.event}`, text: compact(d) });
      }
      return;
    }
    case "agent_error":
      addItem("error", { label: "agent_error", text: typeof obj.message === "string" ? obj.message : compact(obj) });
      return;
    case "agent_start":
      closeAnswer();
      setAgent("streaming");
      return;
    case "turn_start":
      return;
    case "message_start":
    case "message_end": {
      const m = obj.message;
      const role = isObj(m) ? m.role : undefined;
      if (role === "user" || role === "toolResult" || role === "tool") return; // shown as the prompt / the tool
      // The answer as it ends (or starts); its size stays that of the last update.
      const a = answerItem();
      a.latest = text;
      if (!a.updates) a.size = h.n || text.length;
      if (ty === "message_end") closeAnswer(); else touch(a);
      return;
    }
    case "tool_execution_start": {
      const id = obj.toolCallId || `tool-${S.tools.size}`;
      const item = addItem("tool", { name: obj.toolName || "tool", args: obj.args, status: "running", partial: null, result: undefined });
      S.tools.set(id, item);
      setAgent("running tool", item.name);
      return;
    }
    case "tool_execution_update":
    case "tool_execution_end": {
      let item = S.tools.get(obj.toolCallId);
      if (!item) {
        item = addItem("tool", { name: obj.toolName || "tool", args: obj.args, status: "running", partial: null, result: undefined });
        if (obj.toolCallId) S.tools.set(obj.toolCallId, item);
      }
      if (ty === "tool_execution_update") {
        item.partial = obj.partialResult !== undefined ? obj.partialResult : obj;
      } else {
        item.status = obj.isError ? (item.abortSent ? "aborted" : "failed") : "done";
        item.result = obj.result !== undefined ? obj.result : obj;
        item.partial = null;
        S.tools.delete(obj.toolCallId);
        setAgent("streaming");
      }
      touch(item);
      return;
    }
    case "turn_end":
      closeAnswer();
      return;
    case "agent_end":
      closeAnswer();
      setAgent("idle");
      return;
    case "response":
      addResponse(obj, "response");
      return;
    default:
      addItem(/error/i.test(ty || "") || obj.error !== undefined ? "error" : "event",
        { label: ty || "untyped", text: compact(obj) });
  }
}

function addResponse(d, label) {
  if (isObj(d) && typeof d.command === "string") {
    const ok = d.success !== false && d.error === undefined;
    const extra = d.error !== undefined ? `: ${compact(d.error, 500)}` : "";
    addItem(ok ? "control" : "error", { label, text: `← ${d.command} ${ok ? "ok" : "failed"}${extra}` });
    if (ok && (d.command === "abort" || d.command === "abort_bash")) {
      closeAnswer();
      if (S.agent !== "exited") setAgent("idle", "aborted");
    }
    return;
  }
  addItem("event", { label, text: compact(d) });
}

// ---- raw list ----
function addRaw(e) {
  e.id = ++S.rawSeq;
  e.preview = e.text.length > PREVIEW ? e.text.slice(0, PREVIEW) : e.text;
  S.rawKeptBytes += e.text.length;
  S.raw.push(e); S.rawNew.push(e);
  if (!S.types.has(e.ty)) { S.types.add(e.ty); S.typesChanged = true; }
  while (S.raw.length > RAW_KEEP) {
    const old = S.raw.shift();
    if (old.text !== null) S.rawKeptBytes -= old.text.length;
    S.rawDropped++;
  }
  for (let i = 0; S.rawKeptBytes > RAW_KEEP_BYTES && i < S.raw.length - 1; i++) {
    const old = S.raw[i];
    if (old.text !== null) { S.rawKeptBytes -= old.text.length; old.text = null; }
  }
  schedule();
  return e;
}

// ---- drawing ----
let timer = null;
let lastRender = 0;
function schedule() {
  if (timer !== null) return;
  const wait = Math.max(0, lastRender + RENDER_EVERY_MS - performance.now());
  timer = setTimeout(() => { timer = null; render(); }, wait);
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function drawItem(item) {
  const e = item.el || (item.el = el("div"));
  e.className = "item " + item.kind + (item.bad ? " bad" : "");
  e.textContent = "";
  switch (item.kind) {
    case "prompt": case "steer":
      e.append(el("div", "label", item.label), el("div", "text", item.text));
      break;
    case "answer": drawAnswer(item, e); break;
    case "tool": drawTool(item, e); break;
    case "output":
      e.append(el("div", "label", "output"), el("div", "text", item.text));
      break;
    case "error":
      e.append(el("div", "label", item.label || "error"), el("div", "text", item.text));
      break;
    case "event": {
      e.append(el("div", "label", item.label + (item.note ? ` (${item.note})` : "")), el("div", "text", item.text));
      break;
    }
    default:
      e.append(el("span", "text", (item.t ? fmtTime(item.t) + "  " : "") + item.text));
  }
}

function drawAnswer(item, e) {
  const status = item.done ? "" : " · streaming";
  const label = `answer · ${item.updates} update${item.updates === 1 ? "" : "s"} · ${fmtBytes(item.size)}${status}`;
  e.append(el("div", "label", label));
  const body = el("div", "body");
  const obj = item.latest === null ? null : tryParse(item.latest);
  const m = isObj(obj) ? obj.message : undefined;
  if (typeof m === "string") {
    body.append(el("div", "text", m));
  } else if (isObj(m) && (typeof m.content === "string" || Array.isArray(m.content))) {
    const parts = typeof m.content === "string" ? [{ type: "text", text: m.content }] : m.content;
    for (const p of parts) {
      if (isObj(p) && p.type === "text" && typeof p.text === "string") body.append(el("div", "text", p.text));
      else if (isObj(p) && p.type === "thinking") {
        const d = el("details", "thinking");
        d.append(el("summary", "", "thinking"), el("div", "text", textOf(p.thinking !== undefined ? p.thinking : p)));
        body.append(d);
      } else if (isObj(p) && p.type === "toolCall") {
        body.append(el("div", "toolcall", `⚙ ${p.name || "tool"}(${compact(p.arguments !== undefined ? p.arguments : {}, 500)})`));
      } else body.append(el("pre", "", compact(p)));
    }
    if (m.stopReason === "aborted") {
      // An answer cut short by abort is what the user asked for, not a fault.
      body.append(el("div", "text", "(aborted)"));
    } else if (m.stopReason === "error" || m.errorMessage) {
      e.classList.add("error");
      body.append(el("div", "text", `error: ${m.errorMessage || m.stopReason}`));
    }
  } else if (item.latest !== null) {
    body.append(el("pre", "", compact(item.latest)));
  }
  e.append(body);
}

function drawTool(item, e) {
  e.append(el("div", "label", "tool"));
  const head = el("div");
  head.append(el("b", "", item.name), document.createTextNode(" "),
    el("span", "status " + item.status, item.status));
  e.append(head);
  if (item.args !== undefined) e.append(el("pre", "args", compact(item.args, 4000)));
  const r = item.result !== undefined ? item.result : item.partial;
  if (r !== null && r !== undefined) {
    const d = el("details");
    const text = textOf(r);
    d.append(el("summary", "", `${item.result !== undefined ? "result" : "output so far"} (${text.length} chars)`),
      el("pre", "", text.length > 100000 ? text.slice(0, 100000) + " …" : text));
    if (item.el && item.el._open) d.open = true;
    d.addEventListener("toggle", () => { item.el._open = d.open; });
    e.append(d);
  }
  if (item.status === "failed") e.classList.add("error");
}

function render() {
  const t0 = performance.now();
  lastRender = t0;
  const conv = $("conversation");
  const stick = conv.scrollHeight - conv.scrollTop - conv.clientHeight < 40;
  for (const item of S.dirty) {
    const fresh = !item.el;
    drawItem(item);
    if (fresh) conv.append(item.el);
  }
  S.dirty.clear();
  if (stick) conv.scrollTop = conv.scrollHeight;
  if (S.lastUpdateT && S.lastUpdateDrawnAt !== S.lastUpdateT) {
    S.lastUpdateDrawnAt = S.lastUpdateT;
    window.corvaneConsole.stats.updateLagMs = Date.now() - S.lastUpdateT;
  }
  drawRaw();
  drawStatus();
  const st = window.corvaneConsole.stats;
  st.renders++;
  st.lastRenderAt = Date.now();
  st.maxRenderMs = Math.max(st.maxRenderMs, performance.now() - t0);
}

function rawFilter() {
  const dir = $("raw-dir").value, ty = $("raw-type").value;
  return (e) => (!dir || e.dir === dir) && (!ty || e.ty === ty);
}

function rawRow(e) {
  const row = el("div", "rrow " + e.dir + (e.err ? " err" : ""));
  row.dataset.id = e.id;
  row.append(el("span", "", fmtTime(e.t)), el("span", "", e.dir === "in" ? "←" : e.dir === "out" ? "→" : "·"),
    el("span", "", e.ty), el("span", "", fmtBytes(e.n)), el("span", "", e.preview));
  return row;
}

function drawRaw() {
  if (S.typesChanged) {
    const sel = $("raw-type"), cur = sel.value;
    sel.textContent = "";
    sel.append(new Option("all", ""));
    for (const t of [...S.types].sort()) sel.append(new Option(t, t));
    sel.value = cur;
    S.typesChanged = false;
  }
  const body = $("raw-body");
  const wrap = $("raw-wrap");
  const stick = wrap.scrollHeight - wrap.scrollTop - wrap.clientHeight < 40;
  const rawMatches = rawFilter();
  let rows;
  if (S.rawReset) {
    body.textContent = "";
    rows = [];
    for (let i = S.raw.length - 1; i >= 0 && rows.length < RAW_ROWS; i--) if (rawMatches(S.raw[i])) rows.push(S.raw[i]);
    rows.reverse();
    S.rawReset = false;
  } else {
    rows = S.rawNew.filter(rawMatches).slice(-RAW_ROWS);
  }
  S.rawNew = [];
  if (rows.length) {
    const frag = document.createDocumentFragment();
    for (const e of rows) frag.append(rawRow(e));
    body.append(frag);
    for (let extra = body.childElementCount - RAW_ROWS; extra > 0; extra--) body.firstElementChild.remove();
  }
  if (stick) wrap.scrollTop = wrap.scrollHeight;
}

function setChip(id, text, cls) {
  const c = $(id);
  if (c.textContent !== text) c.textContent = text;
  c.className = "chip" + (cls ? " " + cls : "");
}

function drawStatus() {
  setChip("link-state", S.link ? "page: linked" : "page: link lost, retrying", S.link ? "good" : "bad");
  const ago = S.since ? ` since ${fmtTime(S.since).slice(0, 8)} (${fmtAgo(Date.now() - S.since)})` : "";
  setChip("daemon-state", (S.connected ? "daemon: connected" : "daemon: not connected") + ago, S.connected ? "good" : "bad");
  let a = S.agent;
  if (a === "running tool") a += `: ${S.agentDetail}`;
  else if (S.agentDetail) a += ` (${S.agentDetail})`;
  setChip("agent-state", "agent: " + a, S.agent === "exited" ? "bad" : S.agent === "idle" ? "good" : S.agent === "unknown" ? "" : "busy");
  const c = (k) => S.base[k] + S.counts[k];
  $("count-in-msgs").textContent = c("in_msgs");
  $("count-in-bytes").textContent = fmtBytes(c("in_bytes"));
  $("count-out-msgs").textContent = c("out_msgs");
  $("count-out-bytes").textContent = fmtBytes(c("out_bytes"));
  $("count-agent-errors").textContent = c("agent_errors");
  $("count-log-drops").textContent = S.logDrops;
  $("skipped-wrap").hidden = S.skipped === 0;
  $("count-skipped").textContent = S.skipped;
}

// ---- the link to corvane-devapi ----
let ws = null;
function connect() {
  ws = new WebSocket(`ws://${location.host}/console/ws`);
  ws.onmessage = (ev) => { if (typeof ev.data === "string") onFrame(ev.data); };
  ws.onclose = () => {
    S.link = false; schedule();
    setTimeout(connect, 1000);
  };
}

function send(text) {
  if (!ws || ws.readyState !== WebSocket.OPEN) {
    addItem("error", { text: "not sent: the page is not linked to corvane-devapi" });
    return false;
  }
  ws.send(JSON.stringify({ op: "send", text }));
  return true;
}
function sendJSON(v) { return send(JSON.stringify(v)); }

function promptText() { return $("prompt").value; }
function clearPrompt() { $("prompt").value = ""; }

$("prompt").addEventListener("keydown", (ev) => {
  if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
    ev.preventDefault();
    const t = promptText();
    if (t.trim() && sendJSON({ type: "prompt", content: t })) clearPrompt();
  }
});
$("btn-send").onclick = () => {
  const t = promptText();
  if (t.trim() && sendJSON({ type: "prompt", content: t })) clearPrompt();
};
$("btn-steer").onclick = () => {
  const t = promptText();
  if (t.trim() && sendJSON({ type: "steer", content: t })) clearPrompt();
};
$("btn-abort").onclick = () => sendJSON({ type: "abort" });
$("btn-abort-bash").onclick = () => sendJSON({ type: "abort_bash" });
$("btn-new-session").onclick = () => sendJSON({ type: "new_session" });
const sendRaw = () => {
  const t = $("raw-json").value;
  if (t && send(t)) $("raw-json").value = "";
};
$("btn-send-raw").onclick = sendRaw;
$("raw-json").addEventListener("keydown", (ev) => { if (ev.key === "Enter") { ev.preventDefault(); sendRaw(); } });

$("raw-dir").onchange = $("raw-type").onchange = () => { S.rawReset = true; schedule(); };
$("raw-body").addEventListener("click", (ev) => {
  const tr = ev.target.closest(".rrow");
  if (!tr) return;
  const id = Number(tr.dataset.id);
  const e = S.raw.find((x) => x.id === id);
  const box = $("raw-detail");
  for (const r of $("raw-body").querySelectorAll(".rrow.sel")) r.classList.remove("sel");
  if (!e || box.dataset.id === String(id)) { box.hidden = true; box.dataset.id = ""; return; }
  tr.classList.add("sel");
  box.dataset.id = String(id);
  box.hidden = false;
  const head = `${fmtTime(e.t)}  ${e.dir}  ${e.ty}  ${e.n} bytes\n\n`;
  box.textContent = head + (e.text !== null ? pretty(e.text)
    : (e.superseded ? "(a later update of the same message replaced this one; only its start is kept)\n\n"
      : "(no longer kept in full; only its start)\n\n") + e.preview);
});

setInterval(drawStatus, 1000);
connect();
