// Runs inside the real window with the web content sandboxed (or not, where the runner took bubblewrap
// away): the page draws and talks to the engine, and requests the engine will not read whole (nested far
// deeper than it reads, longer than it takes) are answered as unreadable while the next one still works.
(async () => {
  const { check, sleep, until } = selftest;
  const answers = new Map();
  const pageReply = window.__nativeReply;
  // Requests numbered from 900000 are this script's own; everything else still goes to the page.
  window.__nativeReply = (id, ok, value) => {
    if (id >= 900000) answers.set(id, { ok, value });
    else pageReply(id, ok, value);
  };
  const ask = async (id, cmd, args) => {
    window.webkit.messageHandlers.native.postMessage({ id, cmd, args });
    return await until(() => answers.get(id), 10000);
  };

  try {
    const nav = await until(() => document.querySelectorAll("#nav [role=tab]").length >= 3);
    check("the page loaded and drew its sections", !!nav);
    // The sections' list is drawn while hello is on its way; the page is ready once the answer is in.
    const answered = await until(() => document.getElementById("app").getAttribute("aria-busy") === "false");
    check("the engine answered hello", !!answered);
    const colours = await selftest.drawn("sandboxed");
    check("the page reaches the display", colours >= 16, `${colours} colours`);

    let deep = 0;
    for (let i = 0; i < 2000; i++) deep = [deep];
    const tooDeep = await ask(900001, "hello", { deep });
    check("a request nested 2,000 deep is answered as unreadable",
      !!tooDeep && !tooDeep.ok && /too large or nested too deeply/.test(tooDeep.value), JSON.stringify(tooDeep));
    const tooLong = await ask(900002, "hello", { text: "x".repeat(9 << 20) });
    check("a request of 9 MB is answered as unreadable",
      !!tooLong && !tooLong.ok && /too large or nested too deeply/.test(tooLong.value), JSON.stringify(tooLong));
    const after = await ask(900003, "hello", {});
    check("the engine still answers afterwards", !!after && after.ok && typeof after.value.home === "string");

    document.getElementById("tab-settings").click();
    check("settings open", !!(await until(() => document.getElementById("adminMemory"))));
    // Long enough for the runner to look at the web process while the page is alive.
    await sleep(1500);
  } catch (err) {
    check("the sandbox self-test ran without an exception", false, String(err));
  }
  selftest.done();
})();
