import { el, clear } from "../dom.js";
import { mbText, plural, batchId, tilde, whenText } from "../format.js";
import { runScan } from "./scan.js";

const GROUPS = [
  ["caches", "Caches"], ["logs", "Logs"], ["temp", "Temporary files"], ["dev", "Developer files"],
  ["backups", "Device backups"], ["mail", "Mail attachments"], ["trash", "Trash"], ["drive", "Drive leftovers"],
];

function preTicked(item, mode) {
  if (mode === "all") return true;
  if (mode === "none") return false;
  return item.risk === "safe";
}

// The junk found by the last scan, grouped; the user ticks, approves, and the items go to the Trash.
export async function junkScreen(root, ctx) {
  const { state, native, toast } = ctx;
  const home = state.hello?.home;
  root.append(el("header", { class: "screen-head" },
    el("h1", { text: "Junk" }),
    el("p", { class: "muted", text: "Everything cleaned goes to the Trash and can be put back, except emptying a Trash." })));

  const progress = el("div", { class: "progress-box", hidden: true, "aria-live": "polite" });
  const body = el("div", { class: "junk-body" });
  const outcome = el("div", { class: "outcome", "aria-live": "polite" });
  root.append(progress, body, outcome);

  const scanAgain = async () => {
    try {
      await runScan(ctx, ["junk"], progress);
      render();
    } catch (err) {
      if (err.message !== "cancelled") toast(err.message);
    }
  };

  const putBackBox = el("section", { class: "putback", "aria-label": "Last clean" });
  const renderPutBack = async () => {
    clear(putBackBox);
    let last = null;
    try { last = await native("lastClean"); } catch (_) { return; }
    if (!last || !last.batch) return;
    const button = el("button", { class: "secondary", type: "button", id: "put-back", text: "Put Back", disabled: !last.waiting });
    putBackBox.append(el("p", { text: `Last clean ${whenText(last.when)}: ${plural(last.count ?? 0, "item")}, ${last.waiting ?? 0} still in the Trash.` }), button);
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        const ok = await native("confirm", { reason: "put back the items of your last clean", kind: "putback" });
        if (!ok?.ok) { toast("Not confirmed. Nothing was changed."); return; }
        const r = await native("putBack", { batch: last.batch, token: ok.token });
        native("finish").catch(() => {});
        if (r.note) toast(r.note);
        else {
          const parts = [`${r.restored} put back`];
          if (r.taken) parts.push(`${r.taken} not put back because something new is in their place`);
          if (r.gone) parts.push(`${r.gone} no longer in the Trash`);
          if (r.manual) parts.push(`${r.manual} to put back by hand from the Trash`);
          if (r.failed) parts.push(`${r.failed} failed`);
          toast(parts.join(", ") + ".");
        }
      } catch (err) {
        toast(err.message);
      }
      renderPutBack();
    });
  };

  function render() {
    clear(body);
    const items = state.lastScan?.junk;
    if (!items) {
      body.append(el("div", { class: "empty" }, el("p", { text: "Scan to find caches, logs and other files you can clean." }),
        el("button", { class: "primary", type: "button", id: "scan-junk", text: "Scan for Junk", onclick: scanAgain })));
      body.append(putBackBox);
      renderPutBack();
      return;
    }
    if (items.length === 0) {
      body.append(el("p", { class: "empty", text: "Nothing to clean. This computer is tidy." }));
      body.append(putBackBox);
      renderPutBack();
      return;
    }
    const mode = state.hello?.settings?.preTick ?? "safe";
    const ticks = new Map();
    const total = el("strong", { text: "" });
    const cleanButton = el("button", { class: "primary", type: "button", id: "clean", text: "Clean" });
    const update = () => {
      let mb = 0, n = 0;
      for (const [item, box] of ticks) if (box.checked) { mb += item.mb ?? 0; n++; }
      total.textContent = n ? `${mbText(mb)} selected in ${plural(n, "place")}` : "Nothing selected";
      cleanButton.disabled = n === 0;
    };
    for (const [group, title] of GROUPS) {
      const members = items.filter((i) => i.group === group);
      if (!members.length) continue;
      const list = el("ul", { class: "items" });
      for (const item of members) {
        const id = `item-${ticks.size}`;
        const box = el("input", { type: "checkbox", id, checked: preTicked(item, mode) });
        box.addEventListener("change", update);
        ticks.set(item, box);
        const where = item.paths?.length === 1 ? tilde(item.paths[0], home) : plural(item.paths?.length ?? 0, "item");
        list.append(el("li", { class: "item" }, box,
          el("label", { for: id },
            el("span", { class: "note", text: item.note }),
            el("span", { class: "where muted", text: where })),
          el("span", { class: `badge ${item.risk === "safe" ? "safe" : "review"}`, text: item.risk === "safe" ? "Safe" : "Review" }),
          item.permanent ? el("span", { class: "badge warn", text: "Permanent", title: "Emptying a Trash can't be undone" }) : null,
          item.admin ? el("span", { class: "badge", text: "Password", title: "Your password is needed" }) : null,
          el("span", { class: "size", text: mbText(item.mb) })));
      }
      const groupMB = members.reduce((s, i) => s + (i.mb ?? 0), 0);
      body.append(el("section", { class: "group", "aria-label": title },
        el("h2", {}, el("span", { text: title }), el("span", { class: "muted", text: mbText(groupMB) })), list));
    }
    body.append(el("div", { class: "bar" }, total,
      el("button", { class: "secondary", type: "button", text: "Scan Again", onclick: scanAgain }), cleanButton));
    body.append(putBackBox);
    update();
    renderPutBack();

    cleanButton.addEventListener("click", async () => {
      const chosen = [...ticks].filter(([, box]) => box.checked).map(([item]) => item);
      const paths = chosen.flatMap((i) => i.paths ?? []);
      if (!paths.length) return;
      cleanButton.disabled = true;
      try {
        const ok = await native("confirm", { reason: "move the selected items to the Trash", kind: "changes" });
        if (!ok?.ok) { toast("Not confirmed. Nothing was changed."); return; }
        const batch = batchId();
        const r = await native("trash", { paths, batch, token: ok.token });
        const report = [`Clean of ${new Date().toLocaleString()}`, `Moved to the Trash: ${r.moved?.length ?? 0}`,
          ...(r.moved ?? []).map((p) => `  ${p}`), `Left alone: ${r.failed?.length ?? 0}`,
          ...(r.failed ?? []).map((f) => `  ${f.path}: ${f.error}`), `Space freed: ${mbText(r.trashFreedMB ?? 0)}`].join("\n");
        native("audit", { kind: "Clean", text: report, csv: false }).catch(() => {});
        native("finish").catch(() => {});
        showOutcome(r);
        const moved = new Set(r.moved ?? []);
        state.lastScan.junk = items.filter((i) => !(i.paths ?? []).every((p) => moved.has(p)));
        render();
      } catch (err) {
        toast(err.message);
        cleanButton.disabled = false;
      }
    });
  }

  function showOutcome(r) {
    clear(outcome);
    const failed = r.failed ?? [];
    outcome.append(el("section", { class: "card result", role: "status" },
      el("h2", { text: "Clean finished" }),
      el("p", { class: "figure", text: `${mbText(r.trashFreedMB ?? 0)} freed` }),
      el("p", { text: `${plural(r.moved?.length ?? 0, "item")} moved to the Trash.` }),
      failed.length ? el("details", {}, el("summary", { text: `${plural(failed.length, "item")} stayed` }),
        el("ul", {}, failed.map((f) => el("li", {}, el("span", { class: "where", text: tilde(f.path, home) }), el("span", { class: "muted", text: ` — ${f.error}` }))))) : null));
  }

  render();
  ctx.onUndoClean = () => document.getElementById("put-back")?.click();
}
