import { el, clear } from "../dom.js";
import { itemSize, plural, tilde } from "../format.js";
import { moveToTrash, outcomeCard, putBackPanel, sizesOf, cleanRunning } from "../clean.js";
import { runScan, watchScan, sectionData, missingReason } from "./scan.js";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

const FILTERS = [
  ["all", "All", () => true],
  ["unused", "Unused", (i) => i.lastUsed === "old" || i.lastUsed === "never"],
  ["inst", "Installers", (i) => i.cat === "inst"],
  ["orphan", "Leftovers", (i) => i.cat === "orphan"],
  ["cache", "Caches", (i) => i.cat === "cache"],
];

const EMPTY = {
  all: "No apps found.", unused: "No app looks unused.", inst: "No installers to remove.",
  orphan: "No leftovers of removed apps.", cache: "No big app caches.",
};

// Apps are uninstalled one at a time with their leftovers; everything else in the list is a set of
// paths that is simply moved to the Trash.
const isApp = (item) => item.cat === "app" || item.cat === "drive";

// The month of last use as a number that sorts (never opened is oldest; unknown sorts last).
function lastUseKey(item) {
  if (item.lastUsed === "never") return -1;
  const m = /^Last opened ([A-Z][a-z]{2}) (\d{4})$/.exec(item.meta ?? "") ?? / · last opened ([A-Z][a-z]{2}) (\d{4})$/.exec(item.meta ?? "");
  if (m && MONTHS.includes(m[1])) return Number(m[2]) * 12 + MONTHS.indexOf(m[1]);
  return null;
}

function lastUseText(item) {
  if (item.lastUsed === "never") return "Never";
  const key = lastUseKey(item);
  if (key === null) return isApp(item) ? "Unknown" : "–";
  return `${MONTHS[key % 12]} ${Math.floor(key / 12)}`;
}

// The app's own picture, only when it is the PNG data the engine makes; anything else gets a letter.
function icon(item) {
  if (typeof item.icon === "string" && item.icon.startsWith("data:image/png;base64,")) {
    const img = el("img", { class: "app-icon", alt: "", width: "32", height: "32" });
    img.src = item.icon;
    return img;
  }
  return el("span", { class: `app-icon letter cat-${item.cat ?? "app"}`, "aria-hidden": "true", text: (item.name ?? "?").slice(0, 1).toUpperCase() });
}

function badgeClass(item) {
  if (item.lastUsed) return "badge review";
  if (item.tag === "Not needed" || item.tag === "Installed") return "badge safe";
  if (item.cat === "orphan") return "badge warn";
  return "badge";
}

// Installed apps with their size and last use, installers and caches no longer needed, and what removed
// apps left behind. An app is removed together with the files it left, after the user has seen them.
export async function appsScreen(root, ctx) {
  const { state, native, toast } = ctx;
  const home = state.hello?.home;
  root.append(el("header", { class: "screen-head" },
    el("h1", { text: "Apps" }),
    el("p", { class: "muted", text: "Remove apps with the files they leave behind, and installers and caches you no longer need." })));

  const progress = el("div", { class: "progress-box", hidden: true, "aria-live": "polite" });
  const body = el("div", { class: "apps-body" });
  const outcome = el("div", { class: "outcome", "aria-live": "polite" });
  const putBack = putBackPanel(ctx);
  root.append(progress, outcome, body, putBack.box);

  const view = { filter: "all", sort: "size", dir: -1, selected: new Set(), uninstalling: null };

  const scanApps = async () => {
    try {
      await runScan(ctx, ["apps"]);
    } catch (err) {
      if (err.message !== "cancelled") toast(err.message);
    }
  };
  watchScan(ctx, progress, {
    onSection: (name) => { if (name === "apps" && !view.uninstalling) render(); },
    // A scan that listed the apps again keeps the user's ticks and an open uninstall review for what is
    // still there; any other scan changes nothing here.
    onEnd: (result) => {
      if (Array.isArray(result?.apps?.items)) {
        const ids = new Set(result.apps.items.map((i) => i.id));
        if (view.uninstalling && !ids.has(view.uninstalling.id)) view.uninstalling = null;
        for (const id of [...view.selected]) if (!ids.has(id)) view.selected.delete(id);
      }
      if (!view.uninstalling) render();
    },
  });

  function render() {
    clear(body);
    if (view.uninstalling) return renderUninstall(view.uninstalling);
    const data = sectionData(state, "apps");
    const items = Array.isArray(data?.items) ? data.items : null;
    if (!items) {
      const why = missingReason(state, "apps");
      if (why === "scanning") return;
      body.append(el("div", { class: "empty" },
        el("p", { text: why === "target" ? "A folder is scanned for its space and duplicates only. Scan this computer or a drive to list its apps." : "Scan to list your apps with their size and when you last opened them." }),
        el("button", { class: "primary", type: "button", id: "scan-apps", text: "Scan Apps", onclick: scanApps })));
      return;
    }
    if (items.length === 0) {
      body.append(el("p", { class: "empty", text: "No apps found." }));
      return;
    }
    if (data.usageReliable === false && items.some((i) => i.cat === "app")) {
      body.append(el("p", { class: "notice", text: "This computer doesn't record when apps were last opened, so no app is marked as unused." }));
    }

    // Filters, each with how many items it shows; Caches appears only when there are some.
    const filters = el("div", { class: "filters", role: "group", "aria-label": "Show" });
    for (const [id, label, test] of FILTERS) {
      const n = items.filter(test).length;
      if (id === "cache" && n === 0) continue;
      filters.append(el("button", {
        type: "button", class: "chip", id: `filter-${id}`, "aria-pressed": view.filter === id ? "true" : "false",
        text: `${label} ${n}`, onclick: () => { view.filter = id; render(); document.getElementById(`filter-${id}`)?.focus(); },
      }));
    }
    body.append(filters);

    const test = FILTERS.find(([id]) => id === view.filter)?.[2] ?? (() => true);
    const shown = items.filter(test);
    const keyOf = {
      name: (i) => (i.name ?? "").toLocaleLowerCase(),
      size: (i) => i.mb ?? 0,
      last: (i) => lastUseKey(i),
    }[view.sort];
    shown.sort((a, b) => {
      const x = keyOf(a), y = keyOf(b);
      if (x === y) return 0;
      if (x === null) return 1;
      if (y === null) return -1;
      return (x < y ? -1 : 1) * view.dir;
    });

    const total = el("strong", {});
    const cleanButton = el("button", { class: "primary", type: "button", id: "clean-apps", text: "Move to Trash" });
    const update = () => {
      const chosen = items.filter((i) => view.selected.has(i.id));
      const mb = chosen.reduce((s, i) => s + (i.mb ?? 0), 0);
      total.textContent = chosen.length ? `${itemSize(mb)} selected in ${plural(chosen.length, "item")}` : "Nothing selected";
      cleanButton.disabled = chosen.length === 0 || cleanRunning();
    };

    const head = (key, label, cls) => {
      const sorted = view.sort === key;
      return el("th", { scope: "col", class: cls, "aria-sort": sorted ? (view.dir < 0 ? "descending" : "ascending") : "none" },
        el("button", { type: "button", class: "sort", id: `sort-${key}`, text: `${label}${sorted ? (view.dir < 0 ? " ↓" : " ↑") : ""}`,
          onclick: () => {
            if (view.sort === key) view.dir = -view.dir;
            else { view.sort = key; view.dir = key === "name" ? 1 : key === "size" ? -1 : 1; }
            render();
            document.getElementById(`sort-${key}`)?.focus();
          } }));
    };

    if (shown.length === 0) {
      body.append(el("p", { class: "empty", text: EMPTY[view.filter] }));
    } else {
      const rows = shown.map((item, n) => {
        const rowId = `app-${n}`;
        let pick = null;
        if (!isApp(item)) {
          pick = el("input", { type: "checkbox", id: rowId, checked: view.selected.has(item.id), "aria-label": `Select ${item.name}` });
          pick.addEventListener("change", () => { if (pick.checked) view.selected.add(item.id); else view.selected.delete(item.id); update(); });
        }
        const action = isApp(item)
          ? el("button", { class: "secondary small", type: "button", text: "Uninstall…", "aria-label": `Uninstall ${item.name}`,
            onclick: () => { view.uninstalling = item; clear(outcome); render(); } })
          : null;
        return el("tr", { "data-cat": item.cat ?? "" },
          el("td", { class: "pick" }, pick),
          el("td", { class: "name" }, el("div", { class: "app-name" }, icon(item),
            el("div", { class: "app-text" },
              el(pick ? "label" : "span", { class: "title", for: pick ? rowId : null, text: item.name ?? "" }),
              el("span", { class: "muted meta", text: item.meta ?? (item.paths?.length === 1 ? tilde(item.paths[0], home) : "") })))),
          el("td", { class: "tag" }, item.tag ? el("span", { class: badgeClass(item), text: item.tag }) : null),
          el("td", { class: "size", text: itemSize(item.mb) }),
          el("td", { class: "last muted", text: lastUseText(item) }),
          el("td", { class: "act" }, action));
      });
      body.append(el("table", { class: "apps-table", "aria-label": "Apps and app files" },
        el("thead", {}, el("tr", {}, el("th", { scope: "col", class: "pick" }, el("span", { class: "sr-only", text: "Select" })),
          head("name", "Name", "name"), el("th", { scope: "col", class: "tag", text: "" }), head("size", "Size", "size"),
          head("last", "Last opened", "last"), el("th", { scope: "col", class: "act" }, el("span", { class: "sr-only", text: "Actions" })))),
        el("tbody", {}, rows)));
    }
    body.append(el("div", { class: "bar" }, total,
      el("button", { class: "secondary", type: "button", text: "Scan Again", onclick: scanApps }), cleanButton));
    update();

    cleanButton.addEventListener("click", async () => {
      const chosen = items.filter((i) => view.selected.has(i.id) && !isApp(i));
      const paths = chosen.flatMap((i) => i.paths ?? []);
      if (!paths.length) return;
      cleanButton.disabled = true;
      cleanButton.textContent = "Moving to the Trash…";
      try {
        const sizes = sizesOf(chosen);
        const r = await moveToTrash(ctx, { paths, sizes, reason: "move the selected installers, caches and leftovers to the Trash", title: "Apps clean" });
        cleanButton.textContent = "Move to Trash";
        if (!r) { update(); return; }
        view.selected.clear();
        clear(outcome).append(outcomeCard(r, home));
        putBack.refresh();
        render();
      } catch (err) {
        toast(err.message);
        cleanButton.textContent = "Move to Trash";
        update();
      }
    });
  }

  // One app and what it left: the app itself always goes; each leftover is offered with its own tick,
  // ticked when its name carries the app's identifier and unticked when only the name matched.
  function renderUninstall(app) {
    const back = el("button", { class: "link", type: "button", id: "apps-back", text: "‹ All apps", onclick: () => { view.uninstalling = null; render(); } });
    const section = el("section", { class: "uninstall", "aria-labelledby": "uninstall-title" },
      back,
      el("div", { class: "uninstall-head" }, icon(app),
        el("div", {}, el("h2", { id: "uninstall-title", text: `Uninstall ${app.name ?? ""}` }),
          el("p", { class: "muted", text: app.meta ?? tilde(app.id ?? "", home) }))));
    const busy = el("div", { class: "busy" }, el("div", { class: "progress indeterminate", role: "progressbar", "aria-label": "Looking for its files" }, el("span")),
      el("p", { class: "muted", text: `Looking for files ${app.name ?? "the app"} left in Library folders…` }));
    section.append(busy);
    body.append(section);
    back.focus();

    native("appLeftovers", { id: app.id }).then((answer) => {
      if (view.uninstalling !== app || !section.isConnected) return;
      busy.remove();
      const leftovers = Array.isArray(answer?.items) ? answer.items : [];
      if (answer?.note) section.append(el("p", { class: "notice", role: "note", text: answer.note }));
      const ticks = [];
      const total = el("strong", {});
      const go = el("button", { class: "primary", type: "button", id: "uninstall", text: "Move to Trash" });
      const update = () => {
        const mb = (app.mb ?? 0) + ticks.filter(([, b]) => b.checked).reduce((s, [i]) => s + (i.mb ?? 0), 0);
        const n = 1 + ticks.filter(([, b]) => b.checked).length;
        total.textContent = `${itemSize(mb)} in ${plural(n, "item")} to move`;
      };
      const list = el("ul", { class: "items" });
      list.append(el("li", { class: "item" },
        el("input", { type: "checkbox", id: "leftover-app", checked: true, disabled: true, "aria-describedby": "leftover-app-why" }),
        el("label", { for: "leftover-app" }, el("span", { class: "note", text: app.name ?? "" }),
          el("span", { class: "where muted", text: tilde(app.id ?? "", home) })),
        el("span", { class: "badge", id: "leftover-app-why", text: "The app" }),
        el("span", { class: "size", text: itemSize(app.mb) })));
      leftovers.forEach((item, n) => {
        const id = `leftover-${n}`;
        const box = el("input", { type: "checkbox", id, checked: item.exact === true });
        box.addEventListener("change", update);
        ticks.push([item, box]);
        list.append(el("li", { class: "item" }, box,
          el("label", { for: id }, el("span", { class: "note", text: item.where ?? "" }),
            el("span", { class: "where muted", text: tilde(item.path ?? "", home) })),
          item.exact ? null : el("span", { class: "badge review", text: "Name only", title: "Only its name matches the app's name. Check it before you remove it." }),
          item.admin ? el("span", { class: "badge warn", text: "Administrator", title: "Moving this needs an administrator's password" }) : null,
          el("span", { class: "size", text: itemSize(item.mb) })));
      });
      section.append(el("h3", { class: "subhead", text: leftovers.length ? `The app and ${plural(leftovers.length, "file")} it left behind` : "It left no other files that Larkspin could find." }), list);
      section.append(el("div", { class: "bar" }, total,
        el("button", { class: "secondary", type: "button", text: "Cancel", onclick: () => { view.uninstalling = null; render(); } }), go));
      update();

      go.addEventListener("click", async () => {
        const paths = [...(app.paths?.length ? app.paths : [app.id]), ...ticks.filter(([, b]) => b.checked).map(([i]) => i.path)];
        go.disabled = true;
        go.textContent = "Moving to the Trash…";
        try {
          const name = (app.name ?? "the app").slice(0, 60);
          const sizes = new Map([[app.id, app.mb ?? 0], ...leftovers.map((i) => [i.path, i.mb ?? 0])]);
          const r = await moveToTrash(ctx, { paths, sizes, reason: `remove ${name} and the files it left`, fresh: true, title: "Uninstall" });
          if (!r) { go.disabled = false; go.textContent = "Move to Trash"; return; }
          const removed = (r.moved ?? []).includes(app.id);
          view.uninstalling = null;
          clear(outcome).append(outcomeCard(r, home, removed ? `${app.name} is in the Trash` : "Uninstall finished"));
          putBack.refresh();
          render();
        } catch (err) {
          toast(err.message);
          go.disabled = false;
          go.textContent = "Move to Trash";
        }
      });
    }).catch((err) => {
      if (view.uninstalling !== app || !section.isConnected) return;
      busy.remove();
      section.append(el("p", { class: "error", role: "alert", text: err.message }),
        el("button", { class: "secondary", type: "button", text: "Back", onclick: () => { view.uninstalling = null; render(); } }));
    });
  }

  render();
}
