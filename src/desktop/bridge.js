// The setup page's way to the program: window.__PELLORA__.invoke(name, args) -> Promise.
//
// The shell loads this script (after qwebchannel.js) at the top of the page's head, so
// invoke exists before any script of the page runs. `args` is a plain object, {} when
// omitted. The promise resolves with the command's JSON value and rejects with a string,
// the text to show as it is. Calls made before the channel is connected wait for it.
(function () {
  'use strict';
  if (window.__PELLORA__ && typeof window.__PELLORA__.invoke === 'function') return;

  const pending = new Map();
  // Call ids never repeat across page loads: an answer to a call of an earlier load of the
  // page must not settle a call of this one.
  const session = crypto.randomUUID();
  let nextId = 1;

  const channel = new Promise(function (resolve, reject) {
    if (!window.qt || !window.qt.webChannelTransport || typeof QWebChannel !== 'function') {
      reject('the command channel of the window is not available');
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, function (connected) {
      const host = connected.objects.pellora;
      host.replied.connect(function (id, ok, json) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        let value;
        try {
          value = JSON.parse(json);
        } catch (e) {
          call.reject('the program sent an unreadable answer: ' + String(e));
          return;
        }
        if (ok) {
          call.resolve(value);
        } else {
          call.reject(typeof value === 'string' ? value : JSON.stringify(value));
        }
      });
      resolve(host);
    });
  });

  // Nobody may call invoke at all; an unavailable channel is reported to callers only.
  channel.catch(function () {});

  function invoke(name, args) {
    return channel.then(function (host) {
      return new Promise(function (resolve, reject) {
        const id = session + ':' + nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        const text = JSON.stringify(args === undefined ? {} : args);
        host.invoke(id, String(name), text === undefined ? 'null' : text);
      });
    });
  }

  Object.defineProperty(window, "__PELLORA__", {
    value: Object.freeze({ invoke: invoke }),
    enumerable: true,
  });
})();
