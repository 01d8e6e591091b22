// Runs inside the real window: scan for junk, clean with the scripted approval, see the space freed,
// then put the clean back. The runner checks the files on disk before and after.
(async () => {
  const { check, until, shot } = selftest;

  try {
    await until(() => document.getElementById("app")?.getAttribute("aria-busy") === "false");
    // Smart Scan from the overview measures the disk and finds the junk, with a progress bar.
    document.getElementById("smart-scan").click();
    const summary = await until(() => document.querySelector(".found .card .figure"), 60000);
    check("Smart Scan finishes and shows what it found", !!summary, summary?.textContent);
    await shot("overview-scanned");
    // The disk meter is as full as the share of the disk in use, not a full bar.
    const meter = document.querySelector(".meter[role=meter]");
    const fill = meter?.firstElementChild?.getBoundingClientRect().width ?? -1;
    const share = Number(meter?.getAttribute("aria-valuenow")) / 100;
    check("the disk meter shows the share in use", !!meter && Math.abs(fill / meter.getBoundingClientRect().width - share) < 0.02,
      `${fill} of ${meter?.getBoundingClientRect().width} for ${share}`);

    document.getElementById("tab-space").click();
    const tiles = await until(() => document.querySelectorAll(".treemap .tile").length);
    check("the space screen draws the disk as tiles", tiles > 0, String(tiles));
    const pictured = document.querySelector(".treemap").getBoundingClientRect();
    const covered = [...document.querySelectorAll(".treemap .tile")].reduce((sum, t) => {
      const r = t.getBoundingClientRect();
      return sum + r.width * r.height;
    }, 0);
    check("the tiles fill the picture", covered > 0.8 * pictured.width * pictured.height, `${covered} of ${pictured.width * pictured.height}`);
    await shot("space");

    document.getElementById("tab-junk").click();
    const item = await until(() => [...document.querySelectorAll(".item .note")].find((n) => n.textContent.startsWith("Small caches from 2 apps")));
    check("the junk screen lists the small caches", !!item);
    const box = item?.closest(".item")?.querySelector("input[type=checkbox]");
    check("safe items are ticked by default", !!box?.checked);
    await shot("junk");
    for (const other of document.querySelectorAll(".item input[type=checkbox]")) other.checked = other === box;
    box.dispatchEvent(new Event("change"));
    document.getElementById("clean").click();
    const result = await until(() => document.querySelector(".result"));
    check("the clean reports what moved", !!result && result.textContent.includes("moved to the Trash"), result?.textContent);
    // Moving within one disk frees nothing until the Trash is emptied; then the size moved is reported.
    check("the clean reports the space it moved or freed", !!result && /[1-9][0-9.]* MB (freed|in the Trash)/.test(result.textContent), result?.textContent);
    await shot("junk-cleaned");

    const putBack = await until(() => { const b = document.getElementById("put-back"); return b && !b.disabled ? b : null; });
    check("the last clean can be put back", !!putBack);

    // The overview takes the clean in without a new scan.
    document.getElementById("tab-home").click();
    const last = await until(() => [...document.querySelectorAll(".cards .card")].find((c) => c.querySelector("h2")?.textContent === "Last clean"));
    check("the overview shows the clean just made", !!last && last.textContent.includes("2 items"), last?.textContent);

    // Ctrl+Z (Edit ▸ Undo) while another screen is shown and the menu was never opened: with no typing
    // to undo, it puts back the last clean.
    selftest.post({ keys: "ctrl+z" });
    const toast = await until(() => /put back/.test(document.getElementById("toast").textContent) && document.getElementById("toast").textContent);
    check("put back brings the items back", !!toast && toast.startsWith("2 put back"), toast ?? "no message");

    // The clean wrote an audit file; the history lists it and reads it back.
    document.getElementById("tab-history").click();
    const entry = await until(() => document.querySelector(".list [role=option]"));
    check("the audit history lists the clean's report", !!entry, entry?.textContent);
    entry?.click();
    const report = await until(() => { const v = document.querySelector(".viewer"); return v && v.textContent.length ? v.textContent : null; });
    check("the report reads back in place with what moved", !!report && /Moved to the Trash: 2 \([1-9][0-9.]* MB\)/.test(report), report?.slice(0, 200));
    await shot("history-after-clean");

    // Emptying the Trash is for good, and the result says so instead of offering Put Back.
    document.getElementById("tab-junk").click();
    const trashItem = await until(() => [...document.querySelectorAll(".item .note")].find((n) => n.textContent.includes("you already deleted")));
    check("the junk screen offers the Trash", !!trashItem);
    for (const other of document.querySelectorAll(".item input[type=checkbox]")) other.checked = other === trashItem?.closest(".item")?.querySelector("input[type=checkbox]");
    trashItem?.closest(".item")?.querySelector("input[type=checkbox]")?.dispatchEvent(new Event("change"));
    document.getElementById("clean").click();
    const emptied = await until(() => { const r = document.querySelector(".junk-outcome .result"); return r && /emptied/.test(r.textContent) ? r.textContent : null; });
    check("emptying the Trash says it can't be undone, not Put Back", !!emptied && emptied.includes("can't be undone") && !emptied.includes("Put Back brings"), emptied ?? document.querySelector(".junk-outcome")?.textContent);
  } catch (err) {
    check("the clean flow ran without an exception", false, String(err));
  }
  selftest.done();
})();
