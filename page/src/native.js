// The channel to the native engine: every request becomes a promise answered exactly once, and events
// reach whoever subscribed to their name.
let nextId = 1;
const pending = new Map();
const listeners = new Map();

window.__nativeReply = (id, ok, value) => {
  const entry = pending.get(id);
  if (!entry) return;
  pending.delete(id);
  if (ok) entry.resolve(value);
  else entry.reject(new Error(typeof value === "string" ? value : "Something went wrong."));
};

window.__nativeEvent = (name, payload) => {
  for (const fn of listeners.get(name) ?? []) {
    try {
      fn(payload);
    } catch (err) {
      console.error(err);
    }
  }
};

export function native(cmd, args = {}) {
  const handler = window.webkit?.messageHandlers?.native;
  if (!handler) return Promise.reject(new Error("Larkspin's engine isn't connected."));
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    handler.postMessage({ id, cmd, args });
  });
}

export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  return () => listeners.get(name).delete(fn);
}
