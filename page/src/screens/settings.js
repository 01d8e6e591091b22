import { el } from "../dom.js";

// Settings that exist so far. Changes that could redirect where files go or how approvals are remembered
// need the owner's approval first; the engine says so with "needs-approval".
export async function settingsScreen(root, { state, refresh, native, toast, applyTheme }) {
  const s = { ...(state.hello?.settings ?? {}) };
  root.append(el("header", { class: "screen-head" },
    el("h1", { text: "Settings" }),
    el("p", { class: "muted", text: "Saved sealed, so changes made outside Larkspin are noticed and ignored." })));

  const form = el("form", { class: "settings", novalidate: true });
  const save = el("button", { type: "submit", class: "primary", text: "Save" });
  const row = (label, control, hint) =>
    el("div", { class: "row" }, el("label", { text: label, for: control.id }), control, hint ? el("p", { class: "muted hint", text: hint }) : null);
  const select = (id, value, options) => {
    const node = el("select", { id });
    for (const [v, text] of options) node.append(el("option", { value: v, text, selected: v === value }));
    return node;
  };

  const theme = select("theme", s.theme ?? "auto", [["auto", "Match the system"], ["light", "Light"], ["dark", "Dark"]]);
  const preTick = select("preTick", s.preTick ?? "safe", [["safe", "Safe items"], ["all", "Everything"], ["none", "Nothing"]]);
  const adminMemory = select("adminMemory", s.adminMemory ?? "ask",
    [["ask", "Ask every time"], ["5min", "Remember for 5 minutes"], ["quit", "Remember until Larkspin quits"]]);
  const auditFolder = el("input", { id: "auditFolder", type: "text", value: s.auditFolder ?? "~/Documents/Larkspin Audits", maxlength: "500" });
  const auditKeep = el("input", { id: "auditKeep", type: "number", min: "1", max: "120", value: s.auditKeep ?? 12 });
  const menuBar = el("input", { id: "menuBar", type: "checkbox", checked: s.menuBar !== false });

  form.append(
    el("fieldset", {}, el("legend", { text: "Appearance" }), row("Theme", theme), row("Show in the menu bar", menuBar)),
    el("fieldset", {}, el("legend", { text: "Cleaning" }), row("Tick after a scan", preTick),
      row("Approvals", adminMemory, "How long an approval lasts before Larkspin asks again.")),
    el("fieldset", {}, el("legend", { text: "Audit & history" }), row("Audit folder", auditFolder, "Inside your home folder, outside Library."),
      row("Keep audits for (months)", auditKeep)),
    el("div", { class: "actions" }, save));

  theme.addEventListener("change", () => {
    applyTheme(theme.value);
    native("appearance", { mode: theme.value }).catch((err) => toast(err.message));
  });

  // Saves once, asking for approval when the engine needs it. Answers the text to show.
  const saveOnce = async (next) => {
    try {
      await native("saveSettings", { settings: next });
    } catch (err) {
      if (err.message !== "needs-approval") return err.message;
      const answer = await native("confirm", { reason: "change protected settings", kind: "settings" });
      if (!answer?.ok) return "Not confirmed. Nothing was changed.";
      try {
        await native("saveSettings", { settings: next, token: answer.token });
      } finally {
        // The approval is given back whether or not the save went through.
        native("finish").catch(() => {});
      }
    }
    // Saved; the page takes the stored settings back, and a failure to read them is not a failed save.
    try { await refresh(); } catch (_) {}
    return "Settings saved.";
  };

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (save.disabled) return;
    const next = { ...s, theme: theme.value, preTick: preTick.value, adminMemory: adminMemory.value,
      auditFolder: auditFolder.value.trim(), auditKeep: Number(auditKeep.value), menuBar: menuBar.checked };
    save.disabled = true;
    try {
      toast(await saveOnce(next));
    } catch (err) {
      toast(err.message);
    } finally {
      save.disabled = false;
    }
  });
  root.append(form);
}
