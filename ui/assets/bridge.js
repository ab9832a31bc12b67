// The page's one way to the core. Every call goes to the window's command bridge as a command
// name and a JSON object, and comes back as the command's result or, as the rejection's reason,
// the core's one error text (a string). Two windows carry it:
// - Linux (WebKitGTK): a message handler whose postMessage returns a promise of the answer;
// - Windows (WebView2): window.chrome.webview.postMessage, answered by a "message" event that
//   carries the same call id, since one channel carries every call and answers come in any order.
// Messages: {id, kind: "invoke", name, args: JSON text} or {id, kind: "version"} (no id on Linux);
// answers: {id, ok: result} or {id, error: text}. tests/support/bridge-messages.json holds the
// same shapes for the page tests and the Windows stand-in runtime.
(function () {
  "use strict";

  function failureText(failure) {
    return String(failure && failure.message ? failure.message : failure);
  }

  // The answer's result, or its error text thrown.
  function settle(answer) {
    if (!answer || typeof answer !== "object") throw "the command bridge gave an answer that is not an object";
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw String(answer.error);
    return answer.ok;
  }

  function webkitTransport(handler) {
    return function (message) {
      return handler.postMessage(message).then(
        function (envelope) {
          return settle(JSON.parse(envelope));
        },
        function (failure) {
          throw failureText(failure);
        });
    };
  }

  function webview2Transport(webview) {
    const pending = new Map();
    let nextId = 1;
    webview.addEventListener("message", function (event) {
      const answer = event.data;
      // Only answers to our own calls; anything else on the channel is not for the bridge.
      if (!answer || typeof answer !== "object" || !pending.has(answer.id)) return;
      const call = pending.get(answer.id);
      pending.delete(answer.id);
      try {
        call.resolve(settle(answer));
      } catch (error) {
        call.reject(error);
      }
    });
    return function (message) {
      const id = nextId++;
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          webview.postMessage(Object.assign({ id: id }, message));
        } catch (failure) {
          pending.delete(id);
          reject(failureText(failure));
        }
      });
    };
  }

  function findTransport() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.nimbra) return webkitTransport(handlers.nimbra);
    const webview = window.chrome && window.chrome.webview;
    if (webview && typeof webview.postMessage === "function") return webview2Transport(webview);
    return null;
  }

  const transport = findTransport();

  function post(message) {
    if (!transport) return Promise.reject("the command bridge is not available in this window");
    return transport(message);
  }

  window.nimbraBridge = Object.freeze({
    invoke(name, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        return Promise.reject("invalid arguments of command `" + name + "`: " + error.message);
      }
      return post({ kind: "invoke", name: String(name), args: text });
    },
    appVersion() {
      return post({ kind: "version" });
    },
  });
})();
