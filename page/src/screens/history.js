import { el, clear } from "../dom.js";

// Audit files: the reports Larkspin wrote, newest first, readable in place.
export async function historyScreen(root, { state, native, toast }) {
  root.append(el("header", { class: "screen-head" },
    el("h1", { text: "Audit history" }),
    el("p", { class: "muted", text: "Reports of what Larkspin did, kept in the folder chosen in Settings." })));

  const audits = state.hello?.audits ?? [];
  if (audits.length === 0) {
    root.append(el("p", { class: "empty", text: "No audit files yet. They appear here after a clean." }));
    return;
  }
  const layout = el("div", { class: "split" });
  const list = el("ul", { class: "list", role: "listbox", "aria-label": "Audit files" });
  const viewer = el("pre", { class: "viewer", tabindex: "0", "aria-live": "polite" });
  for (const a of audits) {
    const item = el("li", { role: "option", tabindex: "0", text: a.name });
    const open = async () => {
      for (const other of list.children) other.setAttribute("aria-selected", "false");
      item.setAttribute("aria-selected", "true");
      try {
        clear(viewer).textContent = await native("readAudit", { name: a.name });
      } catch (err) {
        toast(err.message);
      }
    };
    item.addEventListener("click", open);
    item.addEventListener("keydown", (ev) => { if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); open(); } });
    list.append(item);
  }
  layout.append(list, viewer);
  root.append(layout);
}
