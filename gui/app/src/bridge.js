// The page's bridge to the native side, installed before any page script runs.
//
// invoke(name, args) sends one command and returns a promise that resolves with the command's
// JSON result or rejects with its error text as a plain string. listen(name, handler) registers
// a handler that receives {event, payload} for every event of that name. The native side holds
// its events until the page has loaded, so handlers registered by the page's script at load see
// every event from start-up on; an event of a name nobody listens to is dropped.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.tavrin;
  const listeners = new Map();

  function invoke(name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? null : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(JSON.stringify([String(name), text === undefined ? "null" : text]))
      .then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      }, (e) => { throw String(e && e.message ? e.message : e); });
  }

  function listen(name, handler) {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, []);
    const handlers = listeners.get(key);
    handlers.push(handler);
    const unlisten = () => {
      const i = handlers.indexOf(handler);
      if (i >= 0) handlers.splice(i, 1);
    };
    return Promise.resolve(unlisten);
  }

  function dispatch(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers || handlers.length === 0) return;
    for (const handler of handlers.slice()) {
      try {
        handler({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // One event with its payload as JSON text.
  function deliver(name, payloadText) {
    if (listeners.has(name)) dispatch(name, JSON.parse(payloadText));
  }

  // Deliveries waiting for the next frame. One listener and one frame request serve them all:
  // a listener or a closure per delivery would pile up, since nothing else ever ends them.
  const frameWaiters = [];
  function releaseFrameWaiters() {
    for (const resolve of frameWaiters.splice(0)) resolve();
  }
  document.addEventListener("visibilitychange", releaseFrameWaiters);

  // How the native side delivers: everything that waited for the page, as the JSON text of an
  // array of [name, payload] pairs in emission order, handed to the handlers in one task. The
  // native side sends the next batch only when the returned promise settles, at the next frame
  // (or at once while the page is hidden and draws no frames), so however fast events come the
  // page changes its document at most once a frame and never queues work it cannot keep up with.
  function deliverAll(eventsText) {
    for (const [name, payload] of JSON.parse(eventsText)) dispatch(name, payload);
    return new Promise((resolve) => {
      if (document.hidden) {
        resolve();
        return;
      }
      if (frameWaiters.length === 0) requestAnimationFrame(releaseFrameWaiters);
      frameWaiters.push(resolve);
    });
  }

  Object.defineProperty(window, "__TAVRIN__", {
    value: Object.freeze({ invoke, listen, deliver, deliverAll }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
