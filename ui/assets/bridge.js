// The page's one way to the core. Every call goes to the window's command bridge as a command
// name and a JSON object, and comes back as the command's result or, as the rejection's reason,
// the core's one error text (a string).
(function () {
  "use strict";

  function post(message) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.nimbra;
    if (!handler) return Promise.reject("the command bridge is not available in this window");
    return handler.postMessage(message).then(
      function (envelope) {
        const answer = JSON.parse(envelope);
        if (Object.prototype.hasOwnProperty.call(answer, "error")) throw String(answer.error);
        return answer.ok;
      },
      function (failure) {
        throw String(failure && failure.message ? failure.message : failure);
      });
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
