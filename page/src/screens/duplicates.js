import { el, clear } from "../dom.js";
import { mbText, plural, tilde } from "../format.js";
import { moveToTrash, outcomeCard, putBackPanel, cleanRunning } from "../clean.js";
import { runScan, watchScan, sectionData, missingReason } from "./scan.js";

// Long lists are drawn a page at a time so a home full of copies stays quick to show.
const PAGE = 100;

function dayText(seconds) {
  if (typeof seconds !== "number" || seconds <= 0) return "";
  return new Date(seconds * 1000).toLocaleDateString(undefined, { dateStyle: "medium" });
}

// Sets of files with identical content. One copy of each set stays (the engine proposes which; the user
// may choose another); Clean moves every other copy of the ticked sets to the Trash.
export async function duplicatesScreen(root, ctx) {
  const { state, native, toast } = ctx;
  const home = state.hello?.home;
  root.append(el("header", { class: "screen-head" },
    el("h1", { text: "Duplicates" }),
    el("p", { class: "muted", text: "Files with exactly the same content. One copy of each stays where it is; the others go to the Trash." })));

  const progress = el("div", { class: "progress-box", hidden: true, "aria-live": "polite" });
  const body = el("div", { class: "dup-body" });
  const outcome = el("div", { class: "outcome", "aria-live": "polite" });
  const putBack = putBackPanel(ctx);
  root.append(progress, outcome, body, putBack.box);

  // The user's choices, by group: which copy stays, and whether the group is cleaned at all.
  let groups = null;
  let keep = [];
  let skip = new Set();
  let shownCount = PAGE;

  const findDuplicates = async () => {
    try {
      await runScan(ctx, ["dup"]);
    } catch (err) {
      if (err.message !== "cancelled") toast(err.message);
    }
  };
  watchScan(ctx, progress, { onSection: (name) => { if (name === "dup") render(); }, onEnd: () => render() });

  function render() {
    clear(body);
    const data = sectionData(state, "dup");
    if (!Array.isArray(data)) {
      groups = null;
      if (missingReason(state, "dup") === "scanning") return;
      body.append(el("div", { class: "empty" },
        el("p", { text: "Scan to find files you keep more than once." }),
        el("button", { class: "primary", type: "button", id: "scan-dup", text: "Find Duplicates", onclick: findDuplicates })));
      return;
    }
    if (data !== groups) {
      groups = data;
      keep = groups.map((g) => (Number.isInteger(g.keep) && g.keep >= 0 && g.keep < (g.files?.length ?? 0) ? g.keep : 0));
      skip = new Set();
      shownCount = PAGE;
    }
    if (groups.length === 0) {
      body.append(el("div", { class: "empty" }, el("p", { class: "empty-title", text: "No duplicates found." }),
        el("p", { text: `Files of ${mbText(state.hello?.settings?.dupMin ?? 1)} and more are compared. Scan again after adding files.` }),
        el("button", { class: "secondary", type: "button", text: "Scan Again", onclick: findDuplicates })));
      return;
    }

    const total = el("strong", { id: "dup-total" });
    const cleanButton = el("button", { class: "primary", type: "button", id: "clean-dups", text: "Clean" });
    // Only the sets on the page are cleaned: a copy in a set the user has not seen never moves.
    const cleaned = (n) => n < shownCount && !skip.has(n);
    const chosenPaths = () => groups.flatMap((g, n) => (!cleaned(n) ? [] : (g.files ?? []).filter((_, i) => i !== keep[n]).map((f) => f[0])));
    const update = () => {
      let mb = 0, copies = 0;
      groups.forEach((g, n) => {
        if (!cleaned(n)) return;
        const extra = Math.max(0, (g.files?.length ?? 0) - 1);
        mb += (g.mb ?? 0) * extra;
        copies += extra;
      });
      total.textContent = copies ? `${mbText(mb)} to free by moving ${plural(copies, "copy", "copies")} to the Trash` : "Nothing selected";
      cleanButton.disabled = copies === 0 || cleanRunning();
    };

    const reclaimAll = groups.reduce((s, g) => s + (g.reclaim ?? 0), 0);
    body.append(el("p", { class: "summary", text: `${plural(groups.length, "set")} of identical files, ${mbText(reclaimAll)} in extra copies.` }));

    groups.slice(0, shownCount).forEach((g, n) => {
      const files = g.files ?? [];
      const include = el("input", { type: "checkbox", id: `dup-${n}`, checked: !skip.has(n) });
      const list = el("ul", { class: "items copies", role: "radiogroup", "aria-label": `Copy of ${g.name} to keep` });
      const marks = [];
      files.forEach((f, i) => {
        const id = `dup-${n}-${i}`;
        const radio = el("input", { type: "radio", name: `keep-${n}`, id, value: String(i), checked: keep[n] === i });
        const mark = el("span", { class: "badge", text: "" });
        marks.push(mark);
        radio.addEventListener("change", () => { if (radio.checked) { keep[n] = i; paint(); update(); } });
        list.append(el("li", { class: "item copy" }, radio,
          el("label", { for: id },
            el("span", { class: "where-main" }, el("span", { dir: "ltr", text: tilde(f[0], home) })),
            el("span", { class: "muted where", text: [dayText(f[1]) && `Modified ${dayText(f[1])}`, i === g.keep ? "Suggested copy to keep" : ""].filter(Boolean).join(" · ") })),
          mark,
          el("button", { class: "link", type: "button", text: "Reveal", "aria-label": `Reveal ${f[0]}`,
            onclick: () => native("reveal", { path: f[0] }).catch((err) => toast(err.message)) })));
      });
      const paint = () => {
        marks.forEach((m, i) => {
          const kept = i === keep[n];
          m.textContent = skip.has(n) ? "Stays" : kept ? "Keep" : "To Trash";
          m.className = skip.has(n) || kept ? "badge safe" : "badge review";
        });
        list.classList.toggle("skipped", skip.has(n));
      };
      include.addEventListener("change", () => { if (include.checked) skip.delete(n); else skip.add(n); paint(); update(); });
      paint();
      body.append(el("section", { class: "group dup-group", "aria-labelledby": `dup-${n}-name` },
        el("h2", {}, el("span", { class: "group-title" }, include,
          el("label", { for: `dup-${n}`, id: `dup-${n}-name`, text: g.name ?? "" }),
          el("span", { class: "muted", text: ` ${plural(files.length, "copy", "copies")} of ${mbText(g.mb)}` })),
          el("span", { class: "muted", text: `${mbText(g.reclaim)} extra` })),
        list));
    });
    if (groups.length > shownCount) {
      body.append(el("button", { class: "secondary more", type: "button", text: `Show ${Math.min(PAGE, groups.length - shownCount)} more of ${groups.length - shownCount}`,
        onclick: () => {
          const first = shownCount;
          shownCount += PAGE;
          render();
          // The button is gone with the redraw; the keyboard goes on at the first set just shown.
          document.getElementById(`dup-${first}`)?.focus();
        } }));
    }
    body.append(el("div", { class: "bar" }, total,
      el("button", { class: "secondary", type: "button", text: "Scan Again", onclick: findDuplicates }), cleanButton));
    update();

    cleanButton.addEventListener("click", async () => {
      const paths = chosenPaths();
      if (!paths.length) return;
      cleanButton.disabled = true;
      cleanButton.textContent = "Moving to the Trash…";
      try {
        const sizes = new Map(groups.flatMap((g) => (g.files ?? []).map((f) => [f[0], g.mb ?? 0])));
        const r = await moveToTrash(ctx, { paths, sizes, reason: "move the extra copies to the Trash", title: "Duplicates clean" });
        cleanButton.textContent = "Clean";
        if (!r) { update(); return; }
        clear(outcome).append(outcomeCard(r, home));
        putBack.refresh();
        render();
      } catch (err) {
        toast(err.message);
        cleanButton.textContent = "Clean";
        update();
      }
    });
  }

  render();
}
