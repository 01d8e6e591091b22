// Runs inside the real window (test-only --self-test flag): marks once the page has drawn its hello reply,
// then times a 100,000-row result crossing the channel, several times.
(async () => {
  const post = (msg) => window.webkit.messageHandlers.selftest.postMessage(msg);
  // The page clears aria-busy when the reply is in and builds the first screen in the same task, so the
  // observer (called when that task ends) sees the screen built. One animation frame later, once that
  // frame is laid out and painted, comes the mark: the same way the floor program (floor.c) marks.
  const app = document.getElementById("app");
  await new Promise((resolve) => {
    if (app.getAttribute("aria-busy") === "false") return resolve();
    const watch = new MutationObserver(() => {
      if (app.getAttribute("aria-busy") === "false") { watch.disconnect(); resolve(); }
    });
    watch.observe(app, { attributes: true, attributeFilter: ["aria-busy"] });
  });
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  post({ mark: "hello" });

  const original = window.__nativeReply;
  const call = (id, cmd, args) => new Promise((resolve) => {
    window.__nativeReply = (rid, ok, value) => {
      if (rid === id) { window.__nativeReply = original; resolve(value); } else original(rid, ok, value);
    };
    window.webkit.messageHandlers.native.postMessage({ id, cmd, args });
  });
  const times = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    const value = await call(900000 + i, "benchRows", { count: 100000 });
    const t1 = performance.now();
    if (!value || value.rows.length !== 100000) { post({ log: "rows missing" }); break; }
    times.push(t1 - t0);
  }
  post({ log: "rows-ms " + times.map((t) => t.toFixed(1)).join(" ") });
  post({ done: true, passed: times.length === 5 ? 1 : 0, failed: times.length === 5 ? 0 : 1 });
})();
