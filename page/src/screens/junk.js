import { el, clear } from "../dom.js";
import { itemSize, plural, tilde } from "../format.js";
import { moveToTrash, outcomeCard, putBackPanel, sizesOf, cleanRunning } from "../clean.js";
import { runScan, watchScan, sectionData, missingReason } from "./scan.js";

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
  const outcome = el("div", { class: "outcome junk-outcome", "aria-live": "polite" });
  root.append(progress, body, outcome);

  const scanAgain = async () => {
    try {
      await runScan(ctx, ["junk"]);
    } catch (err) {
      if (err.message !== "cancelled") toast(err.message);
    }
  };
  watchScan(ctx, progress, { onSection: (name) => { if (name === "junk") render(); }, onEnd: () => render() });

  const putBack = putBackPanel(ctx);
  const putBackBox = putBack.box;
  const renderPutBack = putBack.refresh;

  function render() {
    clear(body);
    const items = sectionData(state, "junk");
    if (!items) {
      const why = missingReason(state, "junk");
      if (why === "scanning") return;
      body.append(el("div", { class: "empty" }, el("p", { text: why === "target" ? "A folder is scanned for its space and duplicates only. Scan this computer or a drive to find junk." : "Scan to find caches, logs and other files you can clean." }),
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
      total.textContent = n ? `${itemSize(mb)} selected in ${plural(n, "place")}` : "Nothing selected";
      cleanButton.disabled = n === 0 || cleanRunning();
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
          el("span", { class: "size", text: itemSize(item.mb) })));
      }
      const groupMB = members.reduce((s, i) => s + (i.mb ?? 0), 0);
      body.append(el("section", { class: "group", "aria-label": title },
        el("h2", {}, el("span", { text: title }), el("span", { class: "muted", text: itemSize(groupMB) })), list));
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
      cleanButton.textContent = "Moving to the Trash…";
      const done = () => { cleanButton.textContent = "Clean"; cleanButton.disabled = false; };
      try {
        const sizes = sizesOf(chosen);
        const emptied = chosen.filter((i) => i.permanent).flatMap((i) => i.paths ?? []);
        const r = await moveToTrash(ctx, { paths, sizes, reason: "move the selected items to the Trash", fresh: chosen.some((i) => i.group === "trash"), emptied });
        if (!r) { done(); return; }
        // The screen may have been left and drawn again while the clean ran; that one is drawn anew
        // without what moved, and the result goes to it.
        if (!outcome.isConnected && document.querySelector(".junk-outcome")) await ctx.show("junk");
        const shown = outcome.isConnected ? outcome : document.querySelector(".junk-outcome");
        if (shown) clear(shown).append(outcomeCard(r, home));
        if (outcome.isConnected) render();
      } catch (err) {
        toast(err.message);
        done();
      }
    });
  }

  render();
  // The menu's Undo Clean presses Put Back once the panel has its answer from the engine.
  ctx.onUndoClean = async () => {
    await putBack.drawn();
    document.getElementById("put-back")?.click();
  };
}
