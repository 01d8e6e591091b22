// Shared by the scripts that run inside the real window (test-only --self-test flag): reporting a check,
// waiting for the page, and asking the host for a screenshot. The runner puts it in front of each script.
const selftest = (() => {
  const post = (msg) => window.webkit.messageHandlers.selftest.postMessage(msg);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let passed = 0, failed = 0;
  return {
    post,
    sleep,
    check(name, ok, detail = "") {
      if (ok) passed++; else failed++;
      post({ log: `${ok ? "ok  " : "FAIL"} ${name}${detail ? " — " + detail : ""}` });
    },
    // The first truthy answer of fn within ms milliseconds, or null.
    async until(fn, ms = 20000) {
      const end = Date.now() + ms;
      while (Date.now() < end) { try { const v = fn(); if (v) return v; } catch (_) {} await sleep(50); }
      return null;
    },
    shot: (name) => new Promise((resolve) => { window.__selftestShot = resolve; post({ screenshot: name }); }),
    done: () => post({ done: true, passed, failed }),
  };
})();
