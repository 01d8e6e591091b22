import { el } from "../dom.js";
import { mbText, itemSize, plural } from "../format.js";
import { runScan, targetPicker, scanSummary, watchScan, scanRunning, ALL_SECTIONS } from "./scan.js";

// The first screen: free space, Smart Scan with live progress, and what the last scan found.
export async function homeScreen(root, ctx) {
  const { state, show, toast } = ctx;
  const h = state.hello ?? {};
  root.append(
    el("header", { class: "screen-head" },
      el("h1", { text: h.macName ? `Hello, ${h.macName}` : "Overview" }),
      el("p", { class: "muted", text: "Larkspin keeps this computer clean and safe. Every change can be undone." })));

  const progress = el("div", { class: "progress-box", hidden: true, "aria-live": "polite" });
  const scanButton = el("button", { class: "primary big", type: "button", id: "smart-scan", text: "Smart Scan" });
  const picker = targetPicker(ctx, () => noteTarget());
  const found = el("div", { class: "found" });
  const hero = el("section", { class: "hero", "aria-label": "Scan" },
    el("div", { class: "hero-row" }, scanButton, el("label", { class: "muted", for: "target", text: "Scan" }), picker),
    progress, found);
  root.append(hero);

  const picked = el("p", { class: "muted target-note", "aria-live": "polite" });
  const noteTarget = () => {
    const kind = state.target?.kind;
    picked.textContent = !state.target ? ""
      : kind === "drive" ? "A drive is scanned for space, junk, apps and duplicates."
      : "A folder is scanned for its space and its duplicates.";
  };
  noteTarget();
  hero.insertBefore(picked, progress);

  const summaryCard = (title, figure, note, label, id) =>
    el("article", { class: "card" }, el("h2", { text: title }), el("p", { class: "figure", text: figure }),
      el("p", { class: "muted", text: note }),
      el("button", { class: "link", type: "button", text: label, onclick: () => show(id) }));
  const showFound = (result) => {
    found.replaceChildren();
    if (!result) return;
    const s = scanSummary(result);
    found.append(
      el("div", { class: "cards" },
        result.junk ? summaryCard("Junk", s.junkCount ? itemSize(s.junkMB) : mbText(0), `${plural(s.junkCount, "place")} to review`, "Review junk", "junk") : null,
        result.tree ? summaryCard("Space", mbText(result.tree.scanned), "measured", "See where it went", "space") : null,
        s.appCount !== null ? summaryCard("Apps", String(s.appCount), s.unusedCount ? `${s.unusedCount} look unused` : "installed", "Review apps", "apps") : null,
        s.dupGroups !== null ? summaryCard("Duplicates", mbText(s.dupMB), s.dupGroups ? `in ${s.dupGroups} ${s.dupGroups === 1 ? "set" : "sets"} of copies` : "No duplicates found", "Review duplicates", "dup") : null,
        s.plans !== null ? summaryCard("Organise", String(s.plans), s.plans === 1 ? "suggestion" : "suggestions", "See suggestions", "org") : null));
  };
  showFound(state.lastScan);

  watchScan(ctx, progress, {
    onEnd: () => { scanButton.disabled = false; showFound(state.lastScan); },
  });
  scanButton.disabled = !!scanRunning();
  scanButton.addEventListener("click", async () => {
    scanButton.disabled = true;
    try {
      await runScan(ctx, ALL_SECTIONS);
    } catch (err) {
      if (err.message !== "cancelled") toast(err.message);
    } finally {
      scanButton.disabled = !!scanRunning();
    }
  });

  const cards = el("section", { class: "cards", "aria-label": "This computer" });
  const card = (title, value, note) =>
    el("article", { class: "card" },
      el("h2", { text: title }), el("p", { class: "figure", text: value }), note ? el("p", { class: "muted", text: note }) : null);
  const vol = h.volume;
  if (vol && typeof vol.free === "number") {
    const used = typeof vol.total === "number" && vol.total > 0 ? Math.round((1 - vol.free / vol.total) * 100) : 0;
    cards.append(el("article", { class: "card wide" }, el("h2", { text: vol.name || "Start-up disk" }),
      el("p", { class: "figure", text: `${mbText(vol.free)} free` }),
      el("div", { class: "meter", role: "meter", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(used), "aria-label": "Disk used" },
        el("span", { style: { width: `${used}%` } })),
      el("p", { class: "muted", text: `${used}% of ${mbText(vol.total)} used` })));
  }
  cards.append(card("Processor cores", String(h.cores ?? "–")));
  if (typeof h.uptimeDays === "number") cards.append(card("Running for", `${h.uptimeDays} ${h.uptimeDays === 1 ? "day" : "days"}`));
  if (h.power && h.power.battery) cards.append(card("Battery", `${h.power.percent ?? "–"} %`, h.power.source || null));
  if (h.lastClean && h.lastClean.batch) cards.append(card("Last clean", plural(h.lastClean.count ?? 0, "item"), h.lastClean.waiting ? "Can be put back" : null));
  root.append(cards);

  if (h.settingsState && !["ok", "none"].includes(h.settingsState)) {
    const why = {
      tampered: "The settings file was changed outside Larkspin, so it was ignored. Save your settings again to keep them.",
      legacy: "The settings file is in an old format, so defaults are in use until you save again.",
      nokey: "The keyring didn't give Larkspin its key, so saved settings can't be read. Defaults are in use.",
    }[h.settingsState];
    if (why) root.append(el("p", { class: "notice", role: "alert", text: why }));
  }
}
