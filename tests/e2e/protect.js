// Runs inside the real window: the Protect screen scans this machine's settings and the home's
// background items (one user service runs a program from a hidden folder), quarantines that service with
// the scripted approval, and restores it. Screenshots of each state in both themes. The runner replaces
// __SUFFIX__ (added to screenshot names) and checks the disk between and after.
(async () => {
  const SUFFIX = "__SUFFIX__";
  const { check, sleep, until } = selftest;
  const shot = (name) => selftest.shot(name + SUFFIX);
  const shots = async (name) => {
    document.documentElement.dataset.theme = "light";
    await sleep(100);
    await shot(name);
    document.documentElement.dataset.theme = "dark";
    await sleep(100);
    await shot(`${name}-dark`);
    document.documentElement.dataset.theme = "light";
  };

  try {
    await until(() => document.getElementById("app")?.getAttribute("aria-busy") === "false");
    const tab = await until(() => document.getElementById("tab-protect"));
    check("the sidebar has Protect", !!tab);
    tab.click();
    const button = await until(() => document.getElementById("protect-scan"));
    check("the Protect screen offers a scan", !!button);
    check("nothing is in quarantine at first", !!document.getElementById("quarantine-empty"));
    await shots("protect-start");

    button.click();
    const bar = await until(() => !document.getElementById("protect-progress").hidden && document.querySelector("#protect-progress .progress-label").textContent, 10000);
    check("the scan shows its progress", !!bar, String(bar));
    const summary = await until(() => document.getElementById("protect-summary"), 120000);
    check("the scan ends with a summary", !!summary, summary?.textContent);
    check("the progress bar goes away", document.getElementById("protect-progress").hidden);
    const checks = document.querySelectorAll("[data-check]");
    check("the security settings are listed", checks.length >= 5, String(checks.length));
    check("each setting has a state and a sentence",
      [...checks].every((c) => c.querySelector(".badge")?.textContent && c.querySelector(".detail")?.textContent));
    const threat = document.querySelector(".item.threat");
    check("the hidden-folder service is a threat", !!threat && threat.textContent.includes("sync.service"), threat?.textContent);
    threat.scrollIntoView({ block: "center" });
    await shots("protect-scanned");

    threat.querySelector("button[data-threat]").click();
    const moved = await until(() => document.querySelector(".item.quarantined"), 20000);
    check("quarantine lists the service", !!moved && moved.textContent.includes("sync.service"), moved?.textContent);
    check("the threat leaves the list", !document.querySelector(".item.threat"));
    // The runner looks at the disk now.
    selftest.post({ log: "QUARANTINED" });
    await sleep(1500);
    document.getElementById("quarantine").scrollIntoView({ block: "center" });
    await shots("protect-quarantined");

    moved.querySelector("button[data-box]").click();
    const empty = await until(() => document.getElementById("quarantine-empty"), 20000);
    check("restore empties the quarantine", !!empty);
    await shots("protect-restored");

    // The list survives a new start-up snapshot: hello carries it.
    const hello = await ctxHello();
    check("hello carries the quarantine list", Array.isArray(hello?.quarantine) && hello.quarantine.length === 0);
  } catch (err) {
    check("the protect test ran without an exception", false, String(err));
  }
  selftest.done();

  async function ctxHello() {
    return new Promise((resolve) => {
      const id = 990001;
      const prior = window.__nativeReply;
      window.__nativeReply = (rid, ok, value) => { if (rid === id) { window.__nativeReply = prior; resolve(ok ? value : null); } else prior(rid, ok, value); };
      window.webkit.messageHandlers.native.postMessage({ id, cmd: "hello", args: {} });
    });
  }
})();
