import { native, on } from "./native.js";
import { el, clear, toast } from "./dom.js";
import { homeScreen } from "./screens/home.js";
import { settingsScreen } from "./screens/settings.js";
import { historyScreen } from "./screens/history.js";

// Everything the screens share: the last hello snapshot and a way to refresh it.
const state = { hello: null };

const screens = [
  { id: "home", title: "Overview", render: homeScreen },
  { id: "history", title: "Audit history", render: historyScreen },
  { id: "settings", title: "Settings", render: settingsScreen },
];

let current = "home";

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
  for (const s of screens) {
    const selected = s.id === current;
    nav.append(
      el("li", { role: "presentation" },
        el("button", {
          role: "tab", id: `tab-${s.id}`, "aria-selected": selected ? "true" : "false",
          class: selected ? "nav-item selected" : "nav-item", text: s.title,
          onclick: () => show(s.id),
        })));
  }
}

async function show(id) {
  current = id;
  renderNav();
  const screen = clear(document.getElementById("screen"));
  const spec = screens.find((s) => s.id === id);
  screen.setAttribute("aria-labelledby", `tab-${id}`);
  try {
    await spec.render(screen, { state, refresh, native, on, toast, applyTheme });
  } catch (err) {
    screen.append(el("p", { class: "error", role: "alert", text: err.message }));
  }
  screen.focus();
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
  }
});

on("accent", (p) => {
  if (p?.hex) document.documentElement.style.setProperty("--accent", p.hex);
});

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
