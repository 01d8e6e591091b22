// Size and date texts as the engine writes them: decimal megabytes, one decimal.
export function mbText(mb) {
  if (typeof mb !== "number" || !isFinite(mb)) return "–";
  if (mb <= 0) return "0 MB";
  // From 999.5 MB on, rounding to whole megabytes would write "1000 MB".
  if (mb >= 999.5) return `${(mb / 1000).toFixed(1)} GB`;
  if (mb >= 10) return `${Math.round(mb)} MB`;
  return `${Math.max(mb, 0.1).toFixed(1)} MB`;
}

// The size of something that exists: the engine's one decimal makes a small file 0 MB.
export function itemSize(mb) {
  return mb === 0 ? "< 0.1 MB" : mbText(mb);
}

export function plural(n, word, words = `${word}s`) {
  return `${n} ${n === 1 ? word : words}`;
}

export function whenText(seconds) {
  if (typeof seconds !== "number") return "";
  return new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function tilde(path, home) {
  if (!home) return path;
  if (path === home) return "~";
  return path.startsWith(home + "/") ? "~" + path.slice(home.length) : path;
}

// A batch id for one clean: letters and digits only, so the engine accepts it.
export function batchId() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("").slice(0, 12);
}
