// The bridge object the interface's scripts use, defined in the page's main
// world at the start of our own page's top frame (packed into the program).
(() => {
  if (window.top !== window || "__SKIV_BRIDGE__" in window) return;
  const calls = new Map();
  const listeners = new Map();
  let nextCall = 0;
  let nextListener = 0;
  document.addEventListener("skiv-bridge-reply", (e) => {
    const text = String(e.detail);
    const a = text.indexOf(" ");
    const b = text.indexOf(" ", a + 1);
    const id = Number(text.slice(0, a));
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    const body = text.slice(b + 1);
    if (text.slice(a + 1, b) !== "1") return call.reject(body);
    let value;
    try {
      value = body === "" ? null : JSON.parse(body);
    } catch {
      return call.reject("the answer to " + call.command + " is not JSON");
    }
    call.resolve(value);
  });
  const bridge = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        let argsJson;
        try {
          argsJson = JSON.stringify(args === undefined || args === null ? {} : args);
        } catch (err) {
          return reject(String(err));
        }
        const id = ++nextCall;
        calls.set(id, { command: String(command), resolve, reject });
        const detail = JSON.stringify([id, String(command), argsJson]);
        document.dispatchEvent(new CustomEvent("skiv-bridge-call", { detail }));
      });
    },
    listen(event, handler) {
      const id = ++nextListener;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    unlisten(event, id) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(event);
    },
    // Every event pending at one delivery tick: names and payloads (JSON
    // texts) by turns, in the order they were sent.
    deliver(batch) {
      for (let i = 0; i + 1 < batch.length; i += 2) {
        const event = batch[i];
        const handlers = listeners.get(event);
        if (!handlers) continue;
        let payload;
        try {
          payload = JSON.parse(batch[i + 1]);
        } catch (err) {
          console.error("[skiv] the payload of " + event + " is not JSON:", err);
          continue;
        }
        for (const [id, handler] of [...handlers]) {
          try {
            handler({ event, id, payload });
          } catch (err) {
            console.error("[skiv] handler of " + event + " failed:", err);
          }
        }
      }
    },
  };
  Object.defineProperty(window, "__SKIV_BRIDGE__", { value: Object.freeze(bridge) });
})();
