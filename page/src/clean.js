import { el, clear } from "./dom.js";
import { mbText, itemSize, plural, batchId, tilde, whenText } from "./format.js";

// The one way the page removes anything: the user approves, the engine moves the paths to the Trash,
// an audit file records what happened, and the approval is given back. Every screen that cleans (junk,
// apps, duplicates) goes through here, so they all ask, report and undo the same way.

// Apps and Trash folders need an approval given just now, not a remembered one: the engine refuses the
// whole clean otherwise. Asking with "always" makes the prompt appear even when approvals are remembered.
export function needsFreshApproval(paths, home) {
  return paths.some((p) => p.endsWith(".app") || (home && p === `${home}/.Trash`));
}

// What to tell the user when an approval was not given, by the engine's word for why.
export function notConfirmed(how) {
  return how === "unavailable" ? "Larkspin couldn't ask for your password on this computer, so nothing was changed."
    : "Not confirmed. Nothing was changed.";
}

// One clean at a time, whichever screen started it: a screen drawn again while a clean runs must not
// offer the same items for a second one.
let cleaning = false;
export function cleanRunning() {
  return cleaning;
}

// Moves the paths to the Trash after the user approves. Answers the engine's result ({moved, failed,
// trashFreedMB}) plus movedMB, the size of what moved by the scan's figures in `sizes` (path → MB), or
// null when the user did not approve (the reason has been shown). Engine failures are thrown for the
// caller to show.
// `emptied`: the paths among `paths` that are Trash folders to empty; they are emptied for good, not moved.
export async function moveToTrash(ctx, { paths, sizes = new Map(), reason, fresh = false, title = "Clean", emptied = [] }) {
  const { native, toast, state } = ctx;
  if (cleaning) {
    toast("A clean is already running. Wait for it to finish.");
    return null;
  }
  cleaning = true;
  let result;
  try {
    const home = state.hello?.home;
    const answer = await native("confirm", { reason, kind: "changes", always: fresh || needsFreshApproval(paths, home) });
    if (!answer?.ok) {
      toast(notConfirmed(answer?.how));
      return null;
    }
    try {
      const batch = batchId();
      result = await native("trash", { paths, batch, token: answer.token });
      const emptiedSet = new Set(emptied);
      result.emptied = (result.moved ?? []).filter((p) => emptiedSet.has(p));
      // Put Back finds a clean only through the engine's sealed record of it, which cannot be written
      // when the keyring withholds Larkspin's key; the result then must not promise Put Back.
      if ((result.moved ?? []).length > result.emptied.length) {
        const last = await native("lastClean").catch(() => null);
        result.recorded = last?.batch === batch;
      }
    } finally {
      native("finish").catch(() => {});
    }
  } finally {
    cleaning = false;
  }
  result.movedMB = (result.moved ?? []).reduce((s, p) => s + (sizes.get(p) ?? 0), 0);
  const report = [`${title} of ${new Date().toLocaleString()}`,
    `Moved to the Trash: ${result.moved?.length ?? 0}${result.movedMB > 0 ? ` (${mbText(result.movedMB)})` : ""}`,
    ...(result.moved ?? []).map((p) => `  ${p}`), `Left alone: ${result.failed?.length ?? 0}`,
    ...(result.failed ?? []).map((f) => `  ${f.path}: ${f.error}`), `Space freed: ${mbText(result.trashFreedMB ?? 0)}`].join("\n");
  native("audit", { kind: title, text: report, csv: false })
    .then((a) => { if (state.hello && Array.isArray(a?.audits)) state.hello.audits = a.audits; })
    .catch((err) => toast(err.message));
  forgetMoved(state.lastScan, result.moved ?? []);
  // Free space and the last clean on the Overview change with every clean.
  ctx.refresh?.().catch(() => {});
  return result;
}

// The scan's size of each item, counted once under the item's first path.
export function sizesOf(items) {
  return new Map(items.flatMap((i) => (i.paths ?? []).map((p, n) => [p, n === 0 ? i.mb ?? 0 : 0])));
}

// Takes what was moved out of every section of the last scan, so no screen offers it again.
export function forgetMoved(scan, movedPaths) {
  if (!scan || !movedPaths.length) return;
  const moved = new Set(movedPaths);
  const gone = (item) => (item.paths ?? []).length > 0 && item.paths.every((p) => moved.has(p));
  if (Array.isArray(scan.junk)) scan.junk = scan.junk.filter((i) => !gone(i));
  if (Array.isArray(scan.apps?.items)) scan.apps.items = scan.apps.items.filter((i) => !gone(i));
  if (Array.isArray(scan.dup)) {
    scan.dup = scan.dup.flatMap((g) => {
      const keepPath = g.files?.[g.keep]?.[0];
      const files = (g.files ?? []).filter((f) => !moved.has(f[0]));
      if (files.length < 2) return [];
      const keep = Math.max(0, files.findIndex((f) => f[0] === keepPath));
      return [{ ...g, files, keep, reclaim: Math.round((g.mb ?? 0) * (files.length - 1) * 10) / 10 }];
    });
  }
  // The space picture drops what moved (and everything inside it); the folders around it keep their
  // measured sizes until the next scan, which the picture says.
  if (Array.isArray(scan.tree?.rows)) {
    // A row goes when it or a folder above it moved: its own path and each parent are looked up.
    const inside = (path) => {
      for (let p = path; p; p = p.slice(0, Math.max(0, p.lastIndexOf("/")))) if (moved.has(p)) return true;
      return false;
    };
    const rows = scan.tree.rows.filter((r) => !inside(r[0]));
    if (rows.length !== scan.tree.rows.length) scan.tree = { ...scan.tree, rows, stale: true };
  }
}

// What a clean did: the space freed, how many items moved, and each one that stayed with its reason.
// A Trash on the same disk frees nothing until it is emptied; then the size that moved is the figure.
export function outcomeCard(result, home, heading = "Clean finished") {
  const failed = result.failed ?? [];
  const freed = result.trashFreedMB ?? 0;
  const emptied = result.emptied?.length ?? 0;
  const moved = (result.moved?.length ?? 0) - emptied;
  // Nothing measurable freed while something moved: it waits in a Trash on the same disk.
  const waiting = freed < 0.1 && moved > 0;
  return el("section", { class: "card result", role: "status" },
    el("h2", { text: heading }),
    el("p", { class: "figure", text: moved + emptied === 0 ? "Nothing moved" : waiting ? `${itemSize(result.movedMB ?? 0)} in the Trash` : `${mbText(freed)} freed` }),
    moved > 0 && waiting ? el("p", { class: "muted", text: "The space comes back when the Trash is emptied." }) : null,
    emptied > 0 ? el("p", { text: emptied === 1 ? "The Trash was emptied. That can't be undone." : `${emptied} Trash folders were emptied. That can't be undone.` }) : null,
    moved > 0 ? el("p", { text: result.recorded === false
      ? `${plural(moved, "item")} moved to the Trash. Larkspin couldn't record this clean, so Put Back can't bring ${moved === 1 ? "it" : "them"} back; ${moved === 1 ? "it is" : "they are"} in the Trash to put back by hand.`
      : `${plural(moved, "item")} moved to the Trash. Put Back brings ${moved === 1 ? "it" : "them"} back.` }) : null,
    failed.length ? el("details", { open: failed.length <= 3 }, el("summary", { text: `${plural(failed.length, "item")} stayed` }),
      el("ul", { class: "failures" }, failed.map((f) => el("li", {}, el("span", { class: "where", text: tilde(f.path, home) }),
        el("span", { class: "muted", text: ` — ${f.error}` }))))) : null);
}

// The last clean that can still be undone, with a Put Back button. Answers the box; it fills itself.
export function putBackPanel(ctx) {
  const { native, toast } = ctx;
  const box = el("section", { class: "putback", "aria-label": "Last clean" });
  let drawing = Promise.resolve();
  const render = () => (drawing = draw());
  const draw = async () => {
    let last = null;
    try { last = await native("lastClean"); } catch (_) { clear(box); return; }
    clear(box);
    if (!last || !last.batch) return;
    const button = el("button", { class: "secondary", type: "button", id: "put-back", text: "Put Back", disabled: !last.waiting });
    box.append(el("p", { text: `Last clean ${whenText(last.when)}: ${plural(last.count ?? 0, "item")}, ${last.waiting ?? 0} still in the Trash.` }), button);
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        const ok = await native("confirm", { reason: "put back the items of your last clean", kind: "putback" });
        if (!ok?.ok) { toast(notConfirmed(ok?.how)); render(); return; }
        let r;
        try {
          r = await native("putBack", { batch: last.batch, token: ok.token });
        } finally {
          native("finish").catch(() => {});
        }
        ctx.refresh?.().catch(() => {});
        if (r.note) toast(r.note);
        else {
          const parts = [`${r.restored} put back`];
          if (r.taken) parts.push(`${r.taken} not put back because something new is in their place`);
          if (r.gone) parts.push(`${r.gone} no longer in the Trash`);
          if (r.manual) parts.push(`${r.manual} to put back by hand from the Trash`);
          if (r.failed) parts.push(`${r.failed} failed`);
          toast(parts.join(", ") + ". Scan again to see them in Larkspin.");
        }
      } catch (err) {
        toast(err.message);
      }
      render();
    });
  };
  render();
  // drawn() settles once the panel shows the latest answer, so a caller can press its button.
  return { box, refresh: render, drawn: () => drawing };
}
