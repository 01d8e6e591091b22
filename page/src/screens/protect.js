import { el, clear } from "../dom.js";
import { plural } from "../format.js";
import { notConfirmed } from "../clean.js";

// The security settings, threats found by the malware scan, apps whose signatures fail, pending system
// updates and the quarantine. The last report stays while the program runs, so switching screens keeps it.
let report = null;
let scanning = false;
let lastStep = { step: "", p: 0, path: "" };
const watchers = new Set();
let subscribed = false;
// The screen on show draws the report when a scan started from an earlier drawing of it ends.
let redraw = null;
// A quarantine's own notice (files left in place) arrives before its answer and must stay readable.
let noticeAt = 0;

function subscribe(on, toast) {
  if (subscribed) return;
  subscribed = true;
  on("protect", (p) => {
    lastStep = { step: p?.step ?? "", p: Number(p?.p) || 0, path: p?.path ?? "" };
    for (const fn of watchers) fn();
  });
  on("notice", (p) => { if (p?.text) { noticeAt = Date.now(); toast(p.text); } });
}

function badge(ok) {
  return el("span", { class: ok ? "badge safe" : "badge warn", text: ok ? "On" : "Needs attention" });
}

function sevBadge(sev) {
  return el("span", { class: sev === "high" ? "badge warn" : "badge review", text: sev === "high" ? "High" : "Medium" });
}

// Asks for the approval of kind, runs cmd with its token, gives the approval back; the command's value,
// or null when the user did not approve.
async function approved(native, toast, reason, kind, cmd, args) {
  const answer = await native("confirm", { reason: reason.slice(0, 160), kind });
  if (!answer?.ok) {
    toast(notConfirmed(answer?.how));
    return null;
  }
  try {
    return { value: await native(cmd, { ...args, token: answer.token }) };
  } finally {
    native("finish").catch(() => {});
  }
}

export async function protectScreen(root, ctx) {
  const { state, native, on, toast } = ctx;
  subscribe(on, toast);
  root.append(el("header", { class: "screen-head" },
    el("h1", { text: "Protect" }),
    el("p", { class: "muted", text: "Security settings, known adware and suspicious background items. Quarantine moves an item aside; Restore puts it back exactly." })));

  const scanButton = el("button", { class: "primary", type: "button", id: "protect-scan", text: "Scan for Threats" });
  const progress = el("div", { class: "progress-box", id: "protect-progress", hidden: true, "aria-live": "polite" });
  const bar = el("span");
  const label = el("span", { class: "progress-label muted" });
  const percent = el("span", { class: "muted" });
  progress.append(el("div", { class: "progress", role: "progressbar", "aria-label": "Protection scan", "aria-valuemin": "0", "aria-valuemax": "100" }, bar),
    el("div", { class: "progress-row" }, label, percent));
  const body = el("div", { class: "protect-body" });
  const quarantineBox = el("section", { class: "group", id: "quarantine", "aria-label": "Quarantine" });
  const more = el("div", { class: "protect-more" });
  root.append(el("div", { class: "actions protect-actions" }, scanButton), progress, body, quarantineBox, more);

  function drawProgress() {
    progress.hidden = !scanning;
    const p = Math.round(Math.min(1, Math.max(0, lastStep.p)) * 100);
    bar.style.width = `${p}%`;
    progress.firstChild.setAttribute("aria-valuenow", String(p));
    label.textContent = lastStep.path ? `${lastStep.step} — ${lastStep.path}` : lastStep.step;
    percent.textContent = `${p}%`;
    scanButton.disabled = scanning;
  }
  watchers.clear();
  watchers.add(drawProgress);

  async function scan() {
    if (scanning) return;
    scanning = true;
    lastStep = { step: "Starting", p: 0, path: "" };
    drawProgress();
    try {
      report = await native("protectScan", { target: state.target?.id ?? "" });
      if (state.hello && Array.isArray(report?.quarantine)) state.hello.quarantine = report.quarantine;
    } catch (err) {
      toast(err.message);
    } finally {
      scanning = false;
      for (const fn of watchers) fn();
      redraw?.();
    }
  }
  scanButton.addEventListener("click", scan);

  function checkRow(c) {
    const actions = el("span", { class: "row-actions" });
    if (c.panel || c.url) {
      actions.append(el("button", {
        class: "secondary small", type: "button", text: "Open Settings",
        title: c.pane ? `Opens ${c.pane}` : "Opens the settings for this",
        onclick: () => native("openPane", c.panel ? { panel: c.panel } : { url: c.url }).catch((err) => toast(err.message)),
      }));
    }
    if (c.fix) {
      const fix = el("button", { class: "primary small", type: "button", text: "Fix", "data-fix": c.id });
      fix.addEventListener("click", async () => {
        fix.disabled = true;
        try {
          const r = await approved(native, toast, `turn on ${c.name}`, "fix", "protectFix", { id: c.id });
          if (r) toast(r.value?.message ?? "Done.");
        } catch (err) {
          toast(err.message);
        } finally {
          fix.disabled = false;
        }
      });
      actions.append(fix);
    }
    return el("li", { class: "item check", "data-check": c.id },
      badge(c.ok),
      el("span", { class: "what" }, el("strong", { text: c.name }), el("span", { class: "muted detail", text: c.detail })),
      actions);
  }

  function threatRow(t) {
    const status = el("span", { class: "row-status muted", "aria-live": "polite" });
    const button = el("button", { class: "primary small", type: "button", text: "Quarantine", "data-threat": t.id });
    button.addEventListener("click", async () => {
      button.disabled = true;
      status.textContent = t.admin ? "Asking for the administrator password…" : "Moving to quarantine…";
      try {
        const r = await approved(native, toast, `move ${t.name} to quarantine`, "changes", "quarantine", { id: t.id });
        if (!r) { status.textContent = ""; button.disabled = false; return; }
        report.malware = report.malware.filter((x) => x.id !== t.id);
        report.quarantine = r.value;
        if (state.hello) state.hello.quarantine = r.value;
        render();
        renderQuarantine();
        if (Date.now() - noticeAt > 2000) toast(`${t.name} is in quarantine.`);
      } catch (err) {
        status.textContent = err.message;
        button.disabled = false;
      }
    });
    return el("li", { class: "item threat", "data-id": t.id },
      sevBadge(t.sev),
      el("span", { class: "what" }, el("strong", { text: t.name }),
        el("span", { class: "detail", text: t.threat }),
        el("span", { class: "where muted", text: `${t.kind} · ${t.path}${t.admin ? " · needs an administrator" : ""}` })),
      status, button);
  }

  function render() {
    clear(body);
    clear(more);
    if (!report) {
      body.append(el("div", { class: "empty" },
        el("p", { class: "empty-title", text: "Not scanned yet" }),
        el("p", { text: "Scan to check the security settings and look for adware and suspicious background items." })));
      return;
    }
    const where = report.where ? ` on ${report.where.name}` : "";
    const threats = report.malware ?? [];
    body.append(el("p", { class: "summary", role: "status", id: "protect-summary",
      text: `${threats.length ? plural(threats.length, "threat") + " found" : "No threats found"}${where}. ${plural(report.appsChecked ?? 0, "app")} checked against ${report.rules ?? 0} rules (list ${report.listVersion ?? "?"}).` }));

    if (report.checks?.length) {
      body.append(el("section", { class: "group", "aria-label": "Security settings" },
        el("h2", { text: "Security settings" }),
        el("ul", { class: "items checks" }, report.checks.map(checkRow))));
    }
    body.append(el("section", { class: "group", "aria-label": "Threats" },
      el("h2", { text: "Threats" }),
      threats.length ? el("ul", { class: "items threats" }, threats.map(threatRow))
        : el("p", { class: "muted", text: "Nothing suspicious in the background items, Downloads or Desktop." })));
    if (report.sign?.length) {
      more.append(el("section", { class: "group", "aria-label": "App signatures" },
        el("h2", { text: "App signatures" }),
        el("ul", { class: "items" }, report.sign.map((s) => el("li", { class: "item line" }, sevBadge(s.sev),
          el("span", { class: "what" }, el("strong", { text: s.name }), el("span", { class: "muted detail", text: s.detail })))))));
    }
    if (report.updatesChecked) {
      const updates = report.updates ?? [];
      more.append(el("section", { class: "group", "aria-label": "System updates" },
        el("h2", { text: "System updates" }),
        updates.length ? el("ul", { class: "items" }, updates.map((u) => el("li", { class: "item line" }, sevBadge(u.sev),
          el("span", { class: "what" }, el("strong", { text: u.name }), el("span", { class: "muted detail", text: u.detail })))))
          : el("p", { class: "muted", text: "Everything is up to date." })));
    }
    // The vulnerable-app list joins here once the security list exists (report.vulnChecked).
  }

  function renderQuarantine() {
    clear(quarantineBox);
    const list = report?.quarantine ?? state.hello?.quarantine ?? [];
    quarantineBox.append(el("h2", { text: "Quarantine" }));
    if (!list.length) {
      quarantineBox.append(el("p", { class: "muted", id: "quarantine-empty", text: "Nothing in quarantine." }));
      return;
    }
    quarantineBox.append(el("ul", { class: "items" }, list.map((q) => {
      const status = el("span", { class: "row-status muted", "aria-live": "polite" });
      const button = el("button", { class: "secondary small", type: "button", text: "Restore", "data-box": q.box });
      button.addEventListener("click", async () => {
        button.disabled = true;
        status.textContent = "Restoring…";
        try {
          const r = await approved(native, toast, `restore ${q.name} from quarantine`, "restore", "restore", { box: q.box });
          if (!r) { status.textContent = ""; button.disabled = false; return; }
          if (report) report.quarantine = r.value;
          if (state.hello) state.hello.quarantine = r.value;
          renderQuarantine();
          toast(`${q.name} was put back. It starts again at the next login.`);
        } catch (err) {
          status.textContent = err.message;
          button.disabled = false;
        }
      });
      return el("li", { class: "item quarantined", "data-box": q.box },
        el("span", { class: "badge", text: q.when }),
        el("span", { class: "what" }, el("strong", { text: q.name }), el("span", { class: "muted detail", text: q.threat })),
        status, button);
    })));
  }

  redraw = () => { if (root.isConnected) { render(); renderQuarantine(); } };
  drawProgress();
  render();
  renderQuarantine();
}
