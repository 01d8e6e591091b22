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
    // How many colours the display really shows in the page's part of the window, read back from the
    // screen by the host (which also saves the whole window as NAME.png).
    screen: (name) => new Promise((resolve) => { window.__selftestScreen = resolve; post({ screen: name }); }),
    // Waits until the display shows the page drawn (more than a few flat colours), at most ms milliseconds.
    async drawn(name, ms = 8000) {
      const end = Date.now() + ms;
      let colours = 0;
      while (Date.now() < end) { colours = await this.screen(name); if (colours >= 16) break; await sleep(100); }
      return colours;
    },
    done: () => post({ done: true, passed, failed }),
  };
})();
