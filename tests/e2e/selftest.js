// Runs inside the real window (started with the test-only --self-test flag). It drives the page the way a
// person would, reports each check, asks the host for screenshots, and ends with a pass/fail count.
// The runner replaces __LOOPBACK_URL__ with the address of a server it watches.
(async () => {
  const { check, sleep, until, shot } = selftest;
  const show = async (id) => { document.getElementById(`tab-${id}`).click(); await sleep(300); };

  try {
    const nav = await until(() => document.querySelectorAll("#nav [role=tab]").length >= 3);
    check("the page loaded and drew its sections", !!nav);
    check("the engine answered hello", document.getElementById("app").getAttribute("aria-busy") === "false");
    const heading = await until(() => document.querySelector(".screen-head h1"));
    check("the overview has a heading", !!heading && heading.textContent.length > 0);
    await shot("overview");

    // The network block: a fetch to a loopback server must never reach it (the runner checks its side).
    try { await fetch("__LOOPBACK_URL__", { mode: "no-cors" }); } catch (_) {}
    const img = new Image(); img.src = "__LOOPBACK_URL__/img"; await sleep(500);

    await show("history");
    check("audit history opens", !!document.querySelector(".screen-head h1")?.textContent.includes("Audit"));
    await shot("history");

    await show("settings");
    let memory = await until(() => document.getElementById("adminMemory"));
    check("settings show the approvals choice", !!memory);
    await shot("settings");
    const colours = await selftest.drawn("settings-screen");
    check("the settings screen reaches the display", colours >= 16, `${colours} colours`);
    // The first save seals the settings; after that a sensitive change needs the owner's approval
    // (scripted by the runner), and the runner reads the sealed file to see it landed.
    document.querySelector("form.settings button[type=submit]").click();
    const first = await until(() => document.getElementById("toast").textContent, 8000);
    check("settings save", first === "Settings saved.", first ?? "no message");
    document.getElementById("toast").textContent = "";
    await show("settings");
    memory = await until(() => document.getElementById("adminMemory"));
    memory.value = "5min";
    document.querySelector("form.settings button[type=submit]").click();
    const toast = await until(() => document.getElementById("toast").textContent, 8000);
    check("a sensitive settings change is approved and saved", toast === "Settings saved.", toast ?? "no message");

    // Dark theme applies to the page.
    const theme = document.getElementById("theme");
    theme.value = "dark"; theme.dispatchEvent(new Event("change")); await sleep(300);
    check("the dark theme applies", document.documentElement.dataset.theme === "dark");
    await shot("settings-dark");

    // Navigating away from our own page is refused.
    const before = location.href;
    location.href = "https://example.com/"; await sleep(500);
    check("navigation to the web is refused", location.href === before, location.href);
  } catch (err) {
    check("the self-test ran without an exception", false, String(err));
  }
  selftest.done();
})();
