import { el } from "../dom.js";

function sizeText(mb) {
  if (typeof mb !== "number" || !isFinite(mb)) return "–";
  return mb >= 1000 ? `${(mb / 1000).toFixed(1)} GB` : `${Math.max(1, Math.round(mb))} MB`;
}

// The first screen: what the machine looks like at a glance.
export async function homeScreen(root, { state }) {
  const h = state.hello ?? {};
  root.append(
    el("header", { class: "screen-head" },
      el("h1", { text: h.macName ? `Hello, ${h.macName}` : "Overview" }),
      el("p", { class: "muted", text: "Larkspin keeps this computer clean and safe. Every change can be undone." })));

  const cards = el("section", { class: "cards", "aria-label": "This computer" });
  const card = (title, value, note) =>
    el("article", { class: "card" },
      el("h2", { text: title }), el("p", { class: "figure", text: value }), note ? el("p", { class: "muted", text: note }) : null);

  const vol = h.volume;
  if (vol && typeof vol.free === "number") {
    const used = typeof vol.total === "number" && vol.total > 0 ? Math.round((1 - vol.free / vol.total) * 100) : null;
    const meter = el("div", { class: "meter", role: "meter", "aria-valuemin": "0", "aria-valuemax": "100",
      "aria-valuenow": used ?? 0, "aria-label": "Disk used" }, el("span", { style: `width:${used ?? 0}%` }));
    cards.append(el("article", { class: "card wide" }, el("h2", { text: "Start-up disk" }),
      el("p", { class: "figure", text: `${sizeText(vol.free)} free` }), meter));
  }
  cards.append(card("Processor cores", String(h.cores ?? "–")));
  if (typeof h.uptimeDays === "number") cards.append(card("Running for", `${h.uptimeDays} ${h.uptimeDays === 1 ? "day" : "days"}`));
  if (h.power) {
    const p = h.power;
    const text = p.battery ? `${p.percent ?? "–"} %` : "Power adapter";
    cards.append(card("Power", text, p.source || null));
  }
  cards.append(card("Audit files", String((h.audits ?? []).length)));
  root.append(cards);

  if (h.settingsState && h.settingsState !== "ok" && h.settingsState !== "none") {
    const why = {
      tampered: "The settings file was changed outside Larkspin, so it was ignored. Save your settings again to keep them.",
      legacy: "The settings file is in an old format, so defaults are in use until you save again.",
      nokey: "The keyring didn't give Larkspin its key, so saved settings can't be read. Defaults are in use.",
    }[h.settingsState];
    if (why) root.append(el("p", { class: "notice", role: "alert", text: why }));
  }
}
