// Runs inside the real window: Smart Scan of a home holding one pair of identical files, one pair of
// same-size files that differ in the middle, five files in Downloads to sort, and an app with its
// leftovers and installer. It looks at the Apps, Duplicates and Organise screens in both themes and,
// when asked to act, keeps the other copy of the duplicate and cleans it with the scripted approval,
// carries out and undoes the Downloads plan, and uninstalls the app with the leftovers ticked for it.
// The runner replaces __ACT__ (true or false) and __SUFFIX__ (added to screenshot names), and checks
// the disk and the move log afterwards.
(async () => {
  const ACT = __ACT__;
  const SUFFIX = "__SUFFIX__";
  const { check, sleep, until } = selftest;
  const shot = (name) => selftest.shot(name + SUFFIX);
  const show = async (id) => { document.getElementById(`tab-${id}`).click(); await sleep(250); };
  const text = (node) => node?.textContent ?? "";
  // Both themes of the screen as it is now; the page goes back to light afterwards.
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
    const before = await until(() => document.getElementById("tab-dup") && document.getElementById("tab-org") && document.getElementById("tab-apps"));
    check("the sidebar has Apps, Duplicates and Organise", !!before);

    document.getElementById("smart-scan").click();
    // While the scan runs, the Duplicates screen shows the scan's progress.
    await show("dup");
    const bar = await until(() => { const p = document.querySelector(".progress-box:not([hidden]) [role=progressbar]"); return p || document.querySelector(".dup-group, .empty"); }, 5000);
    check("the duplicates screen follows the running scan", !!bar);
    const groupsShown = await until(() => document.querySelectorAll(".dup-group").length || (document.querySelector(".dup-body .empty") && -1), 90000);
    check("Smart Scan finds duplicates", groupsShown > 0, String(groupsShown));

    const groups = [...document.querySelectorAll(".dup-group")];
    check("only the identical pair is offered", groups.length === 1, String(groups.length));
    const page = text(document.getElementById("screen"));
    check("files that differ in the middle are not offered", !page.includes("take1.wav") && !page.includes("take2.wav"));
    const copies = groups[0] ? [...groups[0].querySelectorAll(".copy")] : [];
    const docCopy = copies.find((c) => text(c).includes("Documents/Reports/annual.bin"));
    const dlCopy = copies.find((c) => text(c).includes("Downloads/annual copy.bin"));
    check("the group lists both copies", copies.length === 2 && !!docCopy && !!dlCopy, copies.map(text).join(" | "));
    check("the copy outside Downloads is proposed to keep", !!docCopy?.querySelector("input[type=radio]")?.checked);
    check("the space to free is shown", /1\.5 MB to free/.test(text(document.getElementById("dup-total"))), text(document.getElementById("dup-total")));
    await shots("duplicates");

    await show("org");
    const plan = await until(() => document.getElementById("plan-downloads"));
    check("the organise screen shows the Downloads plan", text(plan) === "Sort Downloads by type", text(plan));
    const card = plan?.closest(".plan");
    check("the plan shows its chips", ["3 PDFs", "1 images", "1 archives"].every((c) => text(card).includes(c)), text(card?.querySelector(".chips")));
    check("the plan shows what moves where", (card?.querySelectorAll(".plan-rows li").length ?? 0) === 3);
    await shots("organise");

    await show("apps");
    const table = await until(() => document.querySelector(".apps-table"));
    const names = () => [...document.querySelectorAll(".apps-table tbody .title")].map(text);
    check("the apps screen lists the app and its installer", names().includes("Sketchpad") && names().includes("Sketchpad-1.0.dmg"), names().join(", "));
    const installerRow = [...(table?.querySelectorAll("tbody tr") ?? [])].find((r) => text(r).includes("Sketchpad-1.0.dmg"));
    check("the installer of an installed app is tagged so", text(installerRow?.querySelector(".badge")) === "Installed", text(installerRow));
    check("an installer is ticked to clean, an app is uninstalled", !!installerRow?.querySelector("input[type=checkbox]") &&
      !![...document.querySelectorAll(".apps-table tbody tr")].find((r) => text(r).includes("Sketchpad.app"))?.querySelector("button[aria-label='Uninstall Sketchpad']"));
    document.getElementById("sort-name").click();
    const ascending = names();
    document.getElementById("sort-name").click();
    check("the list sorts by name both ways", ascending.join() === "Sketchpad,Sketchpad-1.0.dmg" && names().join() === "Sketchpad-1.0.dmg,Sketchpad", names().join());
    document.getElementById("filter-inst").click();
    check("the installers filter shows only installers", names().join() === "Sketchpad-1.0.dmg", names().join());
    document.getElementById("filter-all").click();
    await shots("apps");

    document.querySelector("button[aria-label='Uninstall Sketchpad']").click();
    const leftovers = await until(() => document.getElementById("uninstall") && [...document.querySelectorAll(".uninstall .item")]);
    const row = (part) => leftovers?.find((li) => text(li).includes(part));
    check("uninstalling lists the app and what it left", (leftovers?.length ?? 0) === 4, leftovers?.map(text).join(" | "));
    check("files named after the app's identifier are ticked", !!row("Preferences/com.example.sketchpad.plist")?.querySelector("input")?.checked &&
      !!row("Caches/com.example.sketchpad")?.querySelector("input")?.checked);
    const nameOnly = row("Application Support/Sketchpad");
    check("a folder that only carries the app's name is offered unticked and marked", !!nameOnly && !nameOnly.querySelector("input").checked &&
      text(nameOnly).includes("Name only"));
    check("the app itself always goes", !!row("Sketchpad.app")?.querySelector("input:checked:disabled"));
    await shots("apps-uninstall");

    if (ACT) {
      // Approvals are remembered for five minutes from here on, so only an app's removal, which needs an
      // approval given just now, can make the prompt appear again.
      await show("settings");
      const memory = await until(() => document.getElementById("adminMemory"));
      memory.value = "5min";
      document.querySelector("form.settings button[type=submit]").click();
      const saved = await until(() => document.getElementById("toast").textContent === "Settings saved.");
      check("approvals are remembered for five minutes", !!saved, document.getElementById("toast").textContent);

      await show("dup");
      const group = await until(() => document.querySelector(".dup-group"));
      const keepDownloads = [...group.querySelectorAll(".copy")].find((c) => text(c).includes("Downloads/annual copy.bin"));
      const radio = keepDownloads.querySelector("input[type=radio]");
      radio.click();
      check("choosing another copy marks it to keep", text(keepDownloads.querySelector(".badge")) === "Keep");
      const other = [...group.querySelectorAll(".copy")].find((c) => c !== keepDownloads);
      check("the other copy is marked for the Trash", text(other.querySelector(".badge")) === "To Trash");
      document.getElementById("clean-dups").click();
      const result = await until(() => document.querySelector(".result"));
      check("the clean reports one copy moved", /1 item moved to the Trash/.test(text(result)), text(result));
      const empty = await until(() => document.querySelector(".dup-body .empty-title"));
      check("no duplicates are left to offer", text(empty) === "No duplicates found.", text(empty));
      await shot("duplicates-cleaned");

      await show("org");
      document.getElementById("do-downloads").click();
      const done = await until(() => document.getElementById("org-result-downloads"));
      check("the plan moves its five files", /5 items moved/.test(text(done)), text(done));
      check("the carried-out plan is no longer offered", !document.getElementById("plan-downloads"));
      await shot("organise-done");
      done.querySelector(".actions button").click();
      const undone = await until(() => document.getElementById("undo-result"));
      check("undo puts the five files back", /5 items put back/.test(text(undone)), text(undone));

      await show("apps");
      document.querySelector("button[aria-label='Uninstall Sketchpad']").click();
      const go = await until(() => document.getElementById("uninstall"));
      go.click();
      const gone = await until(() => document.querySelector(".outcome .result"));
      check("the app and its ticked leftovers go to the Trash", /Sketchpad is in the Trash/.test(text(gone)) && /3 items moved to the Trash/.test(text(gone)), text(gone));
      check("the removed app is no longer listed", !names().includes("Sketchpad") && names().includes("Sketchpad-1.0.dmg"), names().join());
      await shot("apps-uninstalled");

      const installer = [...document.querySelectorAll(".apps-table tbody tr")].find((r) => text(r).includes("Sketchpad-1.0.dmg"));
      installer.querySelector("input[type=checkbox]").click();
      check("ticking the installer counts its size", /0\.5 MB selected in 1 item/.test(text(document.querySelector(".apps-body .bar strong"))));
      document.getElementById("clean-apps").click();
      const cleaned = await until(() => /1 item moved/.test(text(document.querySelector(".outcome .result"))) && document.querySelector(".apps-body .empty"));
      check("the installer goes to the Trash and the list is empty", text(cleaned) === "No apps found.", text(cleaned));
    }
  } catch (err) {
    check("the tidy-up flow ran without an exception", false, String(err));
  }
  selftest.done();
})();
