// In-page stand-in for the core behind window.nimbraBridge, served in place of assets/bridge.js.
// A test sets its answers before the page loads (window.__bridgePlan, from an init script) or
// later through window.fakeBridge. An answer is { result } or { error }, with an optional
// delay in ms on the page's clock; a list of answers is used in turn, its last one repeating.
// By default stack_status reports what the last successful start or stop answered.
(() => {
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const plan = window.__bridgePlan || {};
  const fake = {
    answers: Object.assign(
      {
        load_profile: { result: {} },
        save_profile: { result: "/home/user/.config/com.orvane.tavrelclient/profile.json" },
        stack_status: { current: true },
        stack_logs: { result: [] },
        stack_traffic: { result: null },
        network_snapshot: { result: { ip: "203.0.113.7", pingMs: 23 } },
        start_stack: { result: { running: true, tavrelPid: 4100, tun2socksPid: 4200 } },
        stop_stack: { result: { running: false, tavrelPid: null, tun2socksPid: null } },
      },
      plan.answers || {},
    ),
    version: plan.version || { result: "0.1.0" },
    // What { current: true } answers: the status of the last start or stop that succeeded.
    status: { running: false, tavrelPid: null, tun2socksPid: null },
    calls: [],
    inFlight: {},
  };

  function next(planned) {
    if (Array.isArray(planned)) return planned.length > 1 ? planned.shift() : planned[0];
    return planned;
  }

  function settle(name, planned) {
    const answer = next(planned) || { error: "no answer planned for " + name };
    fake.inFlight[name] = (fake.inFlight[name] || 0) + 1;
    return new Promise((resolve, reject) => {
      const finish = () => {
        fake.inFlight[name] -= 1;
        if ("error" in answer) {
          reject(answer.error);
          return;
        }
        const result = clone(answer.current ? fake.status : answer.result);
        if (name === "start_stack" || name === "stop_stack") fake.status = clone(result);
        resolve(result);
      };
      if (answer.delay > 0) setTimeout(finish, answer.delay);
      else finish();
    });
  }

  window.fakeBridge = fake;
  window.nimbraBridge = {
    invoke(name, args) {
      fake.calls.push({ name, args: clone(args), at: Date.now() });
      if (!(name in fake.answers)) return Promise.reject("unknown command: " + name);
      return settle(name, fake.answers[name]);
    },
    appVersion() {
      return settle("appVersion", fake.version);
    },
  };
})();
