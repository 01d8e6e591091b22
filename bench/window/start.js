// Runs inside the real window (test-only --self-test flag) for the start benchmark: marks once the page
// has drawn its hello reply, then ends the program.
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
  post({ done: true, passed: 1, failed: 0 });
})();
