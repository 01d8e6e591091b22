import { el, clear } from "../dom.js";
import { mbText } from "../format.js";

// Every section Smart Scan asks for, in the engine's order.
export const ALL_SECTIONS = ["tree", "junk", "apps", "dup", "org"];

// A drive can be scanned for what lives on a disk of its own, a folder only for its space and its
// duplicates; the engine drops the rest, so the page asks only for what it will get and can say why a
// screen stays empty.
const TARGET_SECTIONS = { drive: ["tree", "junk", "apps", "dup"], folder: ["tree", "dup"] };

export function allowedFor(where, section) {
  if (!where || where.id === "mac") return true;
  return TARGET_SECTIONS[where.kind === "drive" ? "drive" : "folder"].includes(section);
}

export function sectionsFor(target, sections) {
  return sections.filter((s) => allowedFor(target, s));
}

// One scan runs at a time. Screens watch it: they show its progress, take each section as it arrives,
// and re-draw when it ends, whichever screen started it.
let running = null; // { sections, fraction, label, got }
const watchers = new Set();
const boxWatcher = new WeakMap();

function notify(kind, detail) {
  for (const fn of [...watchers]) {
    try { fn(kind, detail); } catch (err) { console.error(err); }
  }
}

export function scanRunning() {
  return running;
}

// The data a screen should show for a section: what the running scan has delivered of it (undefined
// while it is still on its way), else what the last scan found.
export function sectionData(state, name) {
  if (running && running.sections.includes(name)) return running.got[name];
  return state.lastScan?.[name];
}

// Why a section has no data: "scanning" while the running scan is still on it, "target" when the last
// scan was of a drive or folder that cannot hold it, else "never".
export function missingReason(state, name) {
  if (running && running.sections.includes(name)) return "scanning";
  if (state.lastScan && !allowedFor(state.lastScan.where, name)) return "target";
  return "never";
}

// Shows the running scan's progress inside `box` (hidden when none runs) and calls back as sections
// arrive and when the scan ends. The watch ends by itself once the box has left the page.
export function watchScan(ctx, box, { onSection, onEnd } = {}) {
  const { native } = ctx;
  const bar = el("div", { class: "progress", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0", "aria-label": "Scan progress" },
    el("span", { style: { width: "0%" } }));
  // The label keeps the end of a long path in view; the inner span keeps the path itself left to right.
  const labelText = el("span", { dir: "ltr", text: "Starting…" });
  const label = el("p", { class: "muted progress-label" }, labelText);
  const stop = el("button", { class: "secondary", type: "button", text: "Stop", onclick: () => native("cancel").catch(() => {}) });
  clear(box).append(bar, el("div", { class: "progress-row" }, label, stop));
  const draw = () => {
    box.hidden = !running;
    if (!running) return;
    const pct = Math.round(Math.min(1, Math.max(0, running.fraction)) * 100);
    bar.firstChild.style.width = `${pct}%`;
    bar.setAttribute("aria-valuenow", String(pct));
    labelText.textContent = running.label;
  };
  let attached = false;
  const watcher = (kind, detail) => {
    if (attached && !box.isConnected) { watchers.delete(watcher); return; }
    attached ||= box.isConnected;
    draw();
    if (kind === "section") onSection?.(detail);
    if (kind === "end") onEnd?.(detail);
  };
  // A box shows one scan view: watching it again replaces the earlier view.
  watchers.delete(boxWatcher.get(box));
  boxWatcher.set(box, watcher);
  watchers.add(watcher);
  draw();
}

// Runs a scan with live progress and keeps the result for the other screens. Sections an earlier scan
// of the same place found and this one did not ask for are kept. Fails with "cancelled" when stopped.
export async function runScan(ctx, sections, progressBox) {
  const { native, on, state } = ctx;
  if (running) throw new Error("A scan is already running. Wait for it to finish, or press Stop.");
  const target = state.target;
  const asked = sectionsFor(target, sections);
  running = { sections: asked, fraction: 0, label: "Starting…", got: {} };
  if (progressBox) watchScan(ctx, progressBox);
  const offProgress = on("progress", (p) => {
    if (!running) return;
    running.fraction = typeof p?.fraction === "number" ? p.fraction : running.fraction;
    if (p?.path) running.label = p.path;
    notify("progress");
  });
  const offSection = on("section", (s) => {
    if (!running || !s?.name) return;
    running.got[s.name] = s.data;
    notify("section", s.name);
  });
  notify("start");
  let result = null;
  try {
    const args = { sections: asked };
    if (target && target.id !== "mac") args.target = target.id;
    result = await native("scan", args);
    for (const [name, data] of Object.entries(running.got)) if (!(name in result)) result[name] = data;
    const prev = state.lastScan;
    const place = (scan) => scan?.where?.id ?? "mac";
    state.lastScan = prev && place(prev) === place(result) ? { ...prev, ...result } : result;
    if (result.volume && state.hello) state.hello.volume = result.volume;
    return result;
  } finally {
    offProgress();
    offSection();
    running = null;
    notify("end", result);
  }
}

export function targetPicker(ctx, onChange) {
  const { native, state, toast } = ctx;
  const select = el("select", { id: "target", "aria-label": "What to scan" });
  const kinds = new Map();
  const fill = async () => {
    clear(select).append(el("option", { value: "mac", text: "This computer" }));
    kinds.clear();
    try {
      const list = await native("drives");
      for (const d of list.drives ?? []) {
        kinds.set(d.id, "drive");
        select.append(el("option", { value: d.id, text: `${d.name}${d.readOnly ? " (read-only)" : ""}` }));
      }
      for (const f of list.folders ?? []) {
        kinds.set(f.id, "folder");
        select.append(el("option", { value: f.id, text: `${f.name} — ${f.where}` }));
      }
    } catch (_) { /* drives are optional */ }
    select.append(el("option", { value: "__pick", text: "Choose a folder…" }));
    select.value = state.target?.id ?? "mac";
    if (select.value === "") select.value = "mac";
  };
  select.addEventListener("change", async () => {
    if (select.value === "__pick") {
      try {
        const picked = await native("pickFolder");
        if (picked && !picked.cancelled) state.target = picked;
      } catch (err) {
        toast(err.message);
      }
      await fill();
    } else {
      state.target = select.value === "mac" ? null
        : { id: select.value, name: select.selectedOptions[0].textContent, kind: kinds.get(select.value) ?? "folder" };
    }
    onChange?.();
  });
  fill();
  return select;
}

export function scanSummary(result) {
  const junk = result.junk ?? [];
  const junkMB = junk.reduce((sum, item) => sum + (item.mb ?? 0), 0);
  const dup = Array.isArray(result.dup) ? result.dup : null;
  const apps = Array.isArray(result.apps?.items) ? result.apps.items : null;
  return {
    junkCount: junk.length, junkMB, scannedMB: result.tree?.scanned, text: `${mbText(junkMB)} of junk found`,
    dupGroups: dup?.length ?? null, dupMB: dup ? dup.reduce((s, g) => s + (g.reclaim ?? 0), 0) : null,
    appCount: apps ? apps.filter((i) => i.cat === "app" || i.cat === "drive").length : null,
    unusedCount: apps ? apps.filter((i) => i.lastUsed).length : null,
    plans: Array.isArray(result.org) ? result.org.length : null,
  };
}
