// Runs inside the real window (test-only --self-test flag): marks when the page's hello reply arrived,
// then times a 100,000-row result crossing the channel, several times.
(async () => {
  const post = (msg) => window.webkit.messageHandlers.selftest.postMessage(msg);
  while (document.getElementById("app")?.getAttribute("aria-busy") !== "false") await new Promise((r) => setTimeout(r, 2));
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
