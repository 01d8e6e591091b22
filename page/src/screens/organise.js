import { el, clear } from "../dom.js";
import { plural, tilde } from "../format.js";
import { notConfirmed } from "../clean.js";
import { runScan, watchScan, sectionData, missingReason } from "./scan.js";


function busyBar(label) {
  return el("div", { class: "busy" },
    el("div", { class: "progress indeterminate", role: "progressbar", "aria-label": label }, el("span")),
    el("p", { class: "muted", text: label }));
}

function failures(list, home) {
  if (!list?.length) return null;
  return el("details", { open: list.length <= 3 }, el("summary", { text: `${plural(list.length, "item")} stayed where they were` }),
    el("ul", { class: "failures" }, list.map((f) => el("li", {}, el("span", { class: "where", text: tilde(f.path ?? "", home) }),
      el("span", { class: "muted", text: ` — ${f.error ?? ""}` })))));
}

// Tidy-ups of the user's own folders, one plan at a time. The engine keeps each plan from the scan and
// moves exactly what it showed; every move is logged so the latest run can be undone.
// One undo at a time, also across redraws of the screen: each undo takes the latest run not yet undone,
// so a second one while the first runs would put back an older organise the user did not ask about.
let undoing = false;

export async function organiseScreen(root, ctx) {
  const { state, native, toast } = ctx;
  const home = state.hello?.home;
  root.append(el("header", { class: "screen-head" },
    el("h1", { text: "Organise" }),
    el("p", { class: "muted", text: "Suggestions for tidying Desktop, Downloads, Documents and Pictures. Nothing is deleted, and Undo puts everything back." })));

  const progress = el("div", { class: "progress-box", hidden: true, "aria-live": "polite" });
  const body = el("div", { class: "org-body" });
  const outcome = el("div", { class: "outcome", "aria-live": "polite" });
  const undoBox = el("div", { class: "putback" });
  root.append(progress, outcome, body, undoBox);

  const suggest = async () => {
    try {
      await runScan(ctx, ["org"]);
    } catch (err) {
      if (err.message !== "cancelled") toast(err.message);
    }
  };
  watchScan(ctx, progress, { onSection: (name) => { if (name === "org") render(); }, onEnd: () => render() });

  async function undo(button) {
    if (undoing) return;
    undoing = true;
    button.disabled = true;
    undoButton.disabled = true;
    clear(outcome).append(busyBar("Putting the files back…"));
    try {
      const answer = await native("confirm", { reason: "put the organised files back where they were", kind: "undo" });
      if (!answer?.ok) {
        clear(outcome);
        toast(notConfirmed(answer?.how));
        return;
      }
      let r;
      try {
        r = await native("undoOrganise", { token: answer.token });
      } finally {
        native("finish").catch(() => {});
      }
      clear(outcome).append(el("section", { class: "card result", role: "status", id: "undo-result" },
        el("h2", { text: "Undo" }),
        el("p", { class: "figure", text: r.note ? r.note : `${plural(r.restored ?? 0, "item")} put back` }),
        r.note ? null : el("p", { text: "Scan again to see suggestions for them." }),
        failures(r.failed, home)));
    } catch (err) {
      clear(outcome).append(el("p", { class: "error", role: "alert", text: err.message }));
    } finally {
      undoing = false;
      button.disabled = false;
      undoButton.disabled = false;
    }
  }

  const undoButton = el("button", { class: "secondary", type: "button", id: "undo-organise", text: "Undo Last Organise" });
  undoButton.disabled = undoing;
  undoButton.addEventListener("click", () => undo(undoButton));
  undoBox.append(el("p", { class: "muted", text: "Undo moves the files of the most recent organise back to where they were." }), undoButton);

  async function carryOut(plan, button, status) {
    button.disabled = true;
    clear(status).append(busyBar(`Moving ${plural(plan.fileCount ?? plan.files ?? 0, "item")}…`));
    try {
      const answer = await native("confirm", { reason: `organise your files: ${plan.title}`.slice(0, 160), kind: "changes" });
      if (!answer?.ok) {
        clear(status);
        toast(notConfirmed(answer?.how));
        button.disabled = false;
        return;
      }
      let r;
      try {
        r = await native("organise", { id: plan.id, token: answer.token });
      } finally {
        native("finish").catch(() => {});
      }
      const moved = Array.isArray(r.moved) ? r.moved : [];
      const movedCount = Array.isArray(r.moved) ? r.moved.length : Number(r.moved ?? 0);
      const report = [`Organise of ${new Date().toLocaleString()}: ${plan.title}`, `Moved: ${movedCount}`, ...moved.map((p) => `  ${p}`),
        `Left where they were: ${r.failed?.length ?? 0}`, ...(r.failed ?? []).map((f) => `  ${f.path}: ${f.error}`), ...(r.note ? [r.note] : [])].join("\n");
      native("audit", { kind: "Organise", text: report, csv: false })
        .then((a) => { if (state.hello && Array.isArray(a?.audits)) state.hello.audits = a.audits; })
        .catch((err) => toast(err.message));
      // The plan is spent: showing it again would offer moves that have happened.
      if (Array.isArray(state.lastScan?.org)) state.lastScan.org = state.lastScan.org.filter((p) => p.id !== plan.id);
      const card = el("section", { class: "card result", role: "status", id: `org-result-${plan.id}` },
        el("h2", { text: plan.title }),
        el("p", { class: "figure", text: `${plural(movedCount, "item")} moved` }),
        r.note ? el("p", { class: "notice", text: r.note }) : null,
        failures(r.failed, home));
      const undoHere = el("button", { class: "secondary", type: "button", text: "Undo", "aria-label": `Undo: ${plan.title}` });
      undoHere.addEventListener("click", () => undo(undoHere));
      if (movedCount > 0) card.append(el("div", { class: "actions" }, undoHere));
      clear(outcome).append(card);
      render();
    } catch (err) {
      clear(status).append(el("p", { class: "error", role: "alert", text: err.message }));
      button.disabled = false;
    }
  }

  function render() {
    clear(body);
    const plans = sectionData(state, "org");
    if (!Array.isArray(plans)) {
      const why = missingReason(state, "org");
      if (why === "scanning") return;
      body.append(el("div", { class: "empty" },
        el("p", { text: why === "target" ? "Suggestions are only for this computer's own folders. Scan this computer to see them." : "Scan to get suggestions for tidying your folders." }),
        el("button", { class: "primary", type: "button", id: "scan-org", text: "Get Suggestions", onclick: suggest })));
      return;
    }
    if (plans.length === 0) {
      body.append(el("div", { class: "empty" }, el("p", { class: "empty-title", text: "Nothing to organise. Your folders look tidy." }),
        el("button", { class: "secondary", type: "button", text: "Scan Again", onclick: suggest })));
      return;
    }
    const list = el("div", { class: "plans" });
    for (const plan of plans) {
      const count = plan.fileCount ?? plan.files ?? 0;
      const button = el("button", { class: "primary", type: "button", id: `do-${plan.id}`, text: "Do It", "aria-label": `Do it: ${plan.title}` });
      const status = el("div", { class: "plan-status", "aria-live": "polite" });
      button.addEventListener("click", () => carryOut(plan, button, status));
      list.append(el("article", { class: "card plan", "aria-labelledby": `plan-${plan.id}` },
        el("div", { class: "plan-head" },
          el("h2", { class: "plan-title", id: `plan-${plan.id}`, text: plan.title ?? "" }),
          el("div", { class: "chips" }, (plan.chips ?? []).map((c) => el("span", { class: "badge", text: c })))),
        el("p", { text: plan.why ?? "" }),
        el("ul", { class: "plan-rows", "aria-label": "What moves where" }, (plan.rows ?? []).map((r) => el("li", { text: r }))),
        el("div", { class: "plan-foot" }, el("span", { class: "muted", text: `${plural(count, "item")} will move` }), button),
        status));
    }
    body.append(list, el("div", { class: "bar" }, el("strong", { text: plural(plans.length, "suggestion") }),
      el("button", { class: "secondary", type: "button", text: "Scan Again", onclick: suggest })));
  }

  render();
}
