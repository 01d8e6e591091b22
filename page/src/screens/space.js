import { el, clear } from "../dom.js";
import { mbText, tilde } from "../format.js";
import { runScan, watchScan } from "./scan.js";

// Builds a tree from the scan's rows: each row's parent is the nearest row whose path contains it.
export function buildTree(rows, roots) {
  const nodes = rows.map(([path, mb, kind]) => ({ path, mb, kind, children: [] }));
  nodes.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  const byPath = new Map(nodes.map((n) => [n.path, n]));
  const top = { path: "", mb: 0, kind: 1, children: [] };
  for (const n of nodes) {
    let parent = null;
    for (let cut = n.path.lastIndexOf("/"); cut > 0 && !parent; cut = n.path.lastIndexOf("/", cut - 1)) {
      parent = byPath.get(n.path.slice(0, cut)) ?? null;
    }
    (parent ?? top).children.push(n);
  }
  top.children = top.children.filter((n) => roots.includes(n.path) || n.children.length || n.mb > 0);
  top.mb = top.children.reduce((s, n) => s + n.mb, 0);
  return top;
}

// Squarified treemap layout of values into the rectangle (x, y, w, h).
function squarify(items, x, y, w, h) {
  const out = [];
  const total = items.reduce((s, i) => s + i.value, 0);
  if (total <= 0 || w <= 0 || h <= 0) return out;
  const scale = (w * h) / total;
  let rest = items.map((i) => ({ ...i, area: i.value * scale }));
  while (rest.length) {
    const short = Math.min(w, h);
    let row = [], best = Infinity;
    for (const item of rest) {
      const next = [...row, item];
      const sum = next.reduce((s, i) => s + i.area, 0);
      const worst = Math.max(...next.map((i) => Math.max((short * short * i.area) / (sum * sum), (sum * sum) / (short * short * i.area))));
      if (worst > best) break;
      best = worst;
      row = next;
    }
    const sum = row.reduce((s, i) => s + i.area, 0);
    const thick = sum / short;
    let offset = 0;
    for (const item of row) {
      const len = item.area / thick;
      if (w >= h) out.push({ ...item, x, y: y + offset, w: thick, h: len });
      else out.push({ ...item, x: x + offset, y, w: len, h: thick });
      offset += len;
    }
    if (w >= h) { x += thick; w -= thick; } else { y += thick; h -= thick; }
    rest = rest.slice(row.length);
  }
  return out;
}

const PALETTE = ["#4c8bf5", "#34a853", "#f6a623", "#9b59b6", "#e4572e", "#17a2b8", "#8e6c4f", "#d63384"];

// The label colour that reads best on a tile: white or near-black, whichever contrasts more.
function labelOn(hex) {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  const light = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return (light + 0.05) / 0.05 > 1.05 / (light + 0.05) ? "#0b0f17" : "#ffffff";
}

// Where the space went: the tree section drawn as a treemap the user can open folder by folder.
export async function spaceScreen(root, ctx) {
  const { state, native, toast } = ctx;
  const home = state.hello?.home;
  root.append(el("header", { class: "screen-head" },
    el("h1", { text: "Space" }),
    el("p", { class: "muted", text: "Folders of 5 MB and more and files of 50 MB and more, by size. Click a folder to open it." })));
  const progress = el("div", { class: "progress-box", hidden: true, "aria-live": "polite" });
  const crumbs = el("nav", { class: "crumbs", "aria-label": "Folder path" });
  const map = el("div", { class: "treemap", role: "group", "aria-label": "Disk usage" });
  const side = el("ol", { class: "biggest", "aria-label": "Largest items" });
  root.append(progress, crumbs, el("div", { class: "space-layout" }, map, side));
  // A scan started anywhere shows its progress here, and the picture is drawn anew when it ends.
  watchScan(ctx, progress, { onEnd: (result) => { if (result?.tree && progress.isConnected) ctx.show("space"); } });

  const tree = state.lastScan?.tree;
  if (!tree) {
    map.replaceWith(el("div", { class: "empty" }, el("p", { text: "Scan to see what takes up the space." }),
      el("button", { class: "primary", type: "button", text: "Measure Space", onclick: async () => {
        try { await runScan(ctx, ["tree"]); } catch (err) { if (err.message !== "cancelled") toast(err.message); }
      } })));
    side.remove();
    return;
  }
  if (tree.stale) {
    crumbs.before(el("p", { class: "notice", text: "What was cleaned is gone from the picture; the folders around it show their sizes from before. Scan again to measure anew." }));
  }
  const top = buildTree(tree.rows ?? [], tree.roots ?? []);
  const trail = [top];

  const draw = () => {
    const node = trail[trail.length - 1];
    clear(crumbs);
    trail.forEach((n, i) => {
      const label = i === 0 ? "All" : tilde(n.path, home).split("/").pop() || n.path;
      crumbs.append(el("button", { class: "crumb", type: "button", text: label, "aria-current": i === trail.length - 1 ? "location" : null,
        onclick: () => { trail.length = i + 1; draw(); crumbs.lastChild?.focus(); } }));
    });
    clear(map);
    clear(side);
    const kids = [...node.children].sort((a, b) => b.mb - a.mb);
    const other = Math.max(0, node.mb - kids.reduce((s, n) => s + n.mb, 0));
    const items = kids.map((n, i) => ({ node: n, value: n.mb, colour: PALETTE[i % PALETTE.length] }));
    if (other > node.mb * 0.01 && node !== top) items.push({ node: null, value: other, colour: "var(--line)" });
    const rect = map.getBoundingClientRect();
    const W = Math.max(rect.width, 300), H = Math.max(rect.height, 300);
    for (const cell of squarify(items, 0, 0, W, H)) {
      const n = cell.node;
      const name = n ? (tilde(n.path, home).split("/").pop() || n.path) : "Other files";
      const tile = el(n && n.children.length ? "button" : "div", {
        // A folder that opens is a button; any other tile is a picture with its name and size.
        class: n ? "tile" : "tile other", role: n && n.children.length ? null : "img", type: n && n.children.length ? "button" : null,
        style: { left: `${cell.x}px`, top: `${cell.y}px`, width: `${Math.max(cell.w - 2, 0)}px`, height: `${Math.max(cell.h - 2, 0)}px`, background: cell.colour, ...(n ? { color: labelOn(cell.colour) } : {}) },
        title: n ? `${tilde(n.path, home)} — ${mbText(n.mb)}` : `Other files — ${mbText(cell.value)}`,
        "aria-label": `${name}, ${mbText(cell.value)}`,
      }, cell.w > 70 && cell.h > 34 ? el("span", { class: "tile-name", text: name }) : null,
         cell.w > 70 && cell.h > 50 ? el("span", { class: "tile-size", text: mbText(cell.value) }) : null);
      // The pressed tile is gone with the redraw; the keyboard goes on at the folder's place in the path.
      if (n && n.children.length) tile.addEventListener("click", () => { trail.push(n); draw(); crumbs.lastChild?.focus(); });
      map.append(tile);
    }
    for (const n of kids.slice(0, 12)) {
      side.append(el("li", {},
        el("span", { class: "where", text: tilde(n.path, home) }), el("span", { class: "size", text: mbText(n.mb) }),
        el("button", { class: "link", type: "button", text: "Reveal", "aria-label": `Reveal ${n.path}`,
          onclick: () => native("reveal", { path: n.path }).catch((err) => toast(err.message)) })));
    }
  };
  requestAnimationFrame(draw);
  const onResize = () => { if (document.body.contains(map)) draw(); else window.removeEventListener("resize", onResize); };
  window.addEventListener("resize", onResize);
}
