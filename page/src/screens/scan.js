import { el, clear } from "../dom.js";
import { mbText } from "../format.js";

// Runs a scan with live progress and keeps the result for the other screens. Returns the result, or null
// when it was cancelled or failed (the reason is shown by the caller's toast).
export async function runScan(ctx, sections, progressBox) {
  const { native, on, state } = ctx;
  const got = {};
  const bar = el("div", { class: "progress", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0", "aria-label": "Scan progress" },
    el("span", { style: "width:0%" }));
  const label = el("p", { class: "muted progress-label", text: "Starting…" });
  const cancel = el("button", { class: "secondary", type: "button", text: "Stop", onclick: () => native("cancel") });
  clear(progressBox).append(bar, el("div", { class: "progress-row" }, label, cancel));
  progressBox.hidden = false;
  const offProgress = on("progress", (p) => {
    const pct = Math.round(Math.min(1, Math.max(0, p?.fraction ?? 0)) * 100);
    bar.firstChild.style.width = `${pct}%`;
    bar.setAttribute("aria-valuenow", String(pct));
    if (p?.path) label.textContent = p.path;
  });
  const offSection = on("section", (s) => { if (s?.name) got[s.name] = s.data; });
  try {
    const args = { sections };
    if (state.target && state.target.id !== "mac") args.target = state.target.id;
    const result = await native("scan", args);
    for (const name of result.sent ?? []) if (!(name in result)) result[name] = got[name];
    state.lastScan = result;
    if (result.volume) state.hello.volume = result.volume;
    return result;
  } finally {
    offProgress();
    offSection();
    progressBox.hidden = true;
  }
}

export function targetPicker(ctx, onChange) {
  const { native, state, toast } = ctx;
  const select = el("select", { id: "target", "aria-label": "What to scan" });
  const fill = async () => {
    clear(select).append(el("option", { value: "mac", text: "This computer" }));
    try {
      const list = await native("drives");
      for (const d of list.drives ?? []) select.append(el("option", { value: d.id, text: `${d.name}${d.readOnly ? " (read-only)" : ""}` }));
      for (const f of list.folders ?? []) select.append(el("option", { value: f.id, text: `${f.name} — ${f.where}` }));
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
      state.target = select.value === "mac" ? null : { id: select.value, name: select.selectedOptions[0].textContent };
    }
    onChange?.();
  });
  fill();
  return select;
}

export function scanSummary(result) {
  const junk = result.junk ?? [];
  const junkMB = junk.reduce((sum, item) => sum + (item.mb ?? 0), 0);
  return { junkCount: junk.length, junkMB, scannedMB: result.tree?.scanned, text: `${mbText(junkMB)} of junk found` };
}
