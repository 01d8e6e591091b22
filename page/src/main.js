import { native, on } from "./native.js";
import { el, clear, toast } from "./dom.js";
import { homeScreen } from "./screens/home.js";
import { junkScreen } from "./screens/junk.js";
import { spaceScreen } from "./screens/space.js";
import { appsScreen } from "./screens/apps.js";
import { duplicatesScreen } from "./screens/duplicates.js";
import { organiseScreen } from "./screens/organise.js";
import { settingsScreen } from "./screens/settings.js";
import { historyScreen } from "./screens/history.js";
import { protectScreen } from "./screens/protect.js";

// Everything the screens share: the last hello snapshot, the last scan and the chosen scan target.
const state = { hello: null, lastScan: null, target: null };

const screens = [
  { id: "home", title: "Overview", render: homeScreen, guide: "Smart Scan measures the disk and looks for junk. Choose a drive or a folder to scan it instead." },
  { id: "junk", title: "Junk", render: junkScreen, guide: "Tick what to clean and press Clean. Items go to the Trash; Put Back brings the last clean back." },
  { id: "space", title: "Space", render: spaceScreen, guide: "Each box is a folder or a big file, sized by the space it takes. Click a folder to open it." },
  { id: "apps", title: "Apps", render: appsScreen, guide: "Sort by size or last use. Uninstall shows the files an app left behind before anything moves; tick installers, caches and leftovers to move them to the Trash." },
  { id: "dup", title: "Duplicates", render: duplicatesScreen, guide: "Each set holds files with the same content. Choose the copy to keep; Clean moves the other copies to the Trash." },
  { id: "org", title: "Organise", render: organiseScreen, guide: "Each suggestion shows what moves where. Do It moves the files; Undo Last Organise puts them back." },
  { id: "protect", title: "Protect", render: protectScreen, guide: "Scan checks the security settings and looks for adware and suspicious background items. Quarantine moves an item aside after your approval; Restore puts it back." },
  { id: "history", title: "Audit history", render: historyScreen, guide: "Reports Larkspin wrote after each clean. Select one to read it." },
  { id: "settings", title: "Settings", render: settingsScreen, guide: "Changes to approvals and the audit folder ask for your password first." },
];

let current = "home";
const ctx = { state, native, on, toast, refresh, applyTheme, show, onUndoClean: null };

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme === "light" || theme === "dark" ? theme : "auto";
}

async function refresh() {
  state.hello = await native("hello");
  applyTheme(state.hello?.settings?.theme);
  return state.hello;
}

function renderNav() {
  const nav = clear(document.getElementById("nav"));
  screens.forEach((s, i) => {
    const selected = s.id === current;
    nav.append(
      el("li", { role: "presentation" },
        el("button", {
          role: "tab", id: `tab-${s.id}`, "aria-selected": selected ? "true" : "false", "aria-controls": "screen",
          class: selected ? "nav-item selected" : "nav-item", title: `${s.title} (Ctrl+${i + 1})`, text: s.title,
          onclick: () => show(s.id),
        })));
  });
}

// Up and down arrows (and Home, End) move between the sections, as in any vertical tab list.
document.getElementById("nav").addEventListener("keydown", (ev) => {
  const tabs = [...document.querySelectorAll("#nav [role=tab]")];
  const at = tabs.indexOf(document.activeElement);
  if (at < 0) return;
  const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: tabs.length - 1 }[ev.key];
  if (to === undefined) return;
  ev.preventDefault();
  const next = tabs[(to + tabs.length) % tabs.length];
  show(next.id.slice("tab-".length)).then(() => document.getElementById(next.id)?.focus());
});

async function show(id) {
  current = id;
  ctx.onUndoClean = null;
  renderNav();
  const screen = clear(document.getElementById("screen"));
  const entry = screens.find((s) => s.id === id);
  screen.setAttribute("aria-labelledby", `tab-${id}`);
  try {
    await entry.render(screen, ctx);
  } catch (err) {
    screen.append(el("p", { class: "error", role: "alert", text: err.message }));
  }
  screen.focus();
}

function dialog(title, ...content) {
  const close = el("button", { class: "primary", type: "button", text: "Close" });
  const box = el("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-label": title },
    el("h2", { text: title }), ...content, el("div", { class: "actions" }, close));
  const shade = el("div", { class: "shade" }, box);
  const done = () => { shade.remove(); document.removeEventListener("keydown", esc); };
  const esc = (ev) => { if (ev.key === "Escape") done(); };
  close.addEventListener("click", done);
  document.addEventListener("keydown", esc);
  document.body.append(shade);
  close.focus();
}

function showShortcuts() {
  const rows = [[`Ctrl+1 … Ctrl+${screens.length}`, "Go to a section"], ["Ctrl+,", "Settings"], ["Ctrl+R", "Smart Scan"],
    ["Ctrl+Z", "Undo, or put back the last clean"], ["Ctrl+Shift+?", "Guide for this page"], ["Escape", "Close a dialog"]];
  dialog("Keyboard Shortcuts", el("table", { class: "keys" }, rows.map(([k, v]) => el("tr", {}, el("th", { scope: "row", text: k }), el("td", { text: v })))));
}

document.addEventListener("keydown", (ev) => {
  if (!(ev.metaKey || ev.ctrlKey) || ev.altKey) return;
  const index = Number(ev.key) - 1;
  if (index >= 0 && index < screens.length) {
    ev.preventDefault();
    show(screens[index].id);
  } else if (ev.key === ",") {
    ev.preventDefault();
    show("settings");
  } else if (ev.key === "r" || ev.key === "R") {
    ev.preventDefault();
    show("home").then(() => document.getElementById("smart-scan")?.click());
  }
});

on("accent", (p) => { if (p?.hex) document.documentElement.style.setProperty("--accent", p.hex); });
on("guide", () => { const s = screens.find((x) => x.id === current); dialog(`Guide: ${s.title}`, el("p", { text: s.guide })); });
on("shortcuts", () => showShortcuts());
on("undoclean", () => show("junk").then(() => ctx.onUndoClean?.()));
on("smartscan", () => show("home").then(() => document.getElementById("smart-scan")?.click()));

async function start() {
  try {
    await refresh();
    if (state.hello?.accent) document.documentElement.style.setProperty("--accent", state.hello.accent);
  } catch (err) {
    toast(err.message);
  }
  document.getElementById("app").setAttribute("aria-busy", "false");
  show(current);
}

start();
