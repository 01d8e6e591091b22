// Runs inside the real window: aim the scan at a picked folder. The first folder the picker answers with
// is one Larkspin may not scan; the second is a folder in the home folder, scanned for its space and its
// duplicates only.
(async () => {
  const { check, until, shot } = selftest;
  const pick = () => {
    const select = document.getElementById("target");
    select.value = "__pick";
    select.dispatchEvent(new Event("change"));
  };

  try {
    await until(() => document.getElementById("app")?.getAttribute("aria-busy") === "false");
    await until(() => document.querySelector("#target option[value=__pick]"));

    pick();
    const refused = await until(() => /but not that one/.test(document.getElementById("toast").textContent)
      && document.getElementById("toast").textContent);
    check("a folder outside home and the drives is refused with its reason", !!refused, refused ?? "no message");
    // The list is filled anew after the refusal; "Choose a folder…" comes back last, once it is complete.
    const select = await until(() => { const s = document.getElementById("target"); return s.value === "mac" && s.querySelector("option[value=__pick]") ? s : null; });
    check("after a refusal the scan stays on this computer", !!select);

    pick();
    const chosen = await until(() => {
      const s = document.getElementById("target");
      return s.value !== "mac" && s.value !== "__pick" && s.selectedOptions[0]?.textContent.startsWith("Projects") && s.selectedOptions[0].textContent;
    });
    check("the picked folder becomes the scan target", !!chosen, chosen ?? document.getElementById("target").selectedOptions[0]?.textContent);
    const note = document.querySelector(".target-note")?.textContent ?? "";
    check("the overview says what a folder scan covers", note.includes("space and its duplicates"), note);

    document.getElementById("smart-scan").click();
    const summary = await until(() => document.querySelector(".found .card .figure"), 60000);
    check("the folder scan finishes", !!summary);
    await shot("overview-folder");

    document.getElementById("tab-space").click();
    const folder = await until(() => [...document.querySelectorAll(".treemap button.tile")].find((t) => t.textContent.startsWith("Projects")));
    check("the picked folder is one tile that opens", !!folder);
    folder?.click();
    const tile = await until(() => [...document.querySelectorAll(".treemap .tile")].find((t) => t.textContent.startsWith("site")));
    check("the space picture shows the folder's own subfolders", !!tile,
      [...document.querySelectorAll(".treemap .tile")].map((t) => t.getAttribute("aria-label")).join("; "));
    const listed = [...document.querySelectorAll(".biggest .where")].map((n) => n.textContent);
    check("nothing outside the folder is measured", listed.length > 0 && listed.every((w) => w.startsWith("~/Projects")), listed.join("; "));
    await shot("space-folder");

    document.getElementById("tab-dup").click();
    const group = await until(() => document.querySelector(".dup-group"));
    const paths = [...document.querySelectorAll(".dup-group .where-main")].map((n) => n.textContent);
    check("the duplicates inside the folder are found", !!group && paths.length === 2, paths.join("; "));
    check("a copy outside the folder is not part of the group", paths.every((p) => p.startsWith("~/Projects")), paths.join("; "));

    document.getElementById("tab-junk").click();
    const why = await until(() => document.querySelector(".empty")?.textContent);
    check("the junk screen says a folder is not scanned for junk", !!why && /folder/i.test(why), why ?? "");
  } catch (err) {
    check("the folder scan ran without an exception", false, String(err));
  }
  selftest.done();
})();
