// The page's behaviour: the power button and its phases, the status and network figures,
// the toast, the theme, and the hidden developer drawer with the launch settings.
// The core is reached only through window.nimbraBridge (assets/bridge.js).
// Everything lives in one function scope so that no name can clash with the other scripts.
(() => {
  "use strict";

  const THEME_STORAGE_KEY = "nimbra-vpn.theme-mode";
  const DARK_QUERY = "(prefers-color-scheme: dark)";
  const MIN_ACTION_MS = 450;
  const POLL_MS = 2000;
  const LOG_MS = 1200;
  const NET_MS = 5000;
  const SPEED_MS = 1500;
  const TOAST_MS = 12000;
  const COPIED_MS = 1200;
  const LOG_TAIL_LINES = 300;
  const VERSION_FALLBACK = "v1.0.0";
  const NO_VALUE = "\u2014";
  const LOG_LEVELS = ["debug", "info", "warn", "error", "silent"];

  // The room ID and key come from the build's one copy of the launch defaults
  // (assets/launch-defaults.js); the rest equal the core's LaunchConfig defaults.
  const BUILT_IN = Object.freeze({
    useWintunTunnel: true,
    roomId: String((window.NIMBRA_LAUNCH_DEFAULTS || {}).roomId || ""),
    keyHex: String((window.NIMBRA_LAUNCH_DEFAULTS || {}).keyHex || ""),
    socksPort: 8809,
    mtu: 1500,
    dnsServers: Object.freeze(["1.1.1.1", "8.8.8.8"]),
    tunLogLevel: "warn",
    leakGuard: true,
    reconnect: true,
  });

  const PHASES = {
    off: { power: "off", text: "ОТКЛЮЧЕНО", status: null },
    starting: { power: "loading", text: "ПОДКЛЮЧЕНИЕ...", status: "loading" },
    on: { power: "on", text: "ПОДКЛЮЧЕНО", status: "connected" },
    stopping: { power: "loading", text: "ОТКЛЮЧЕНИЕ...", status: "loading" },
    // A child ended and is being started again; the button stays usable and stops it all.
    reconnecting: { power: "loading", text: "ПЕРЕПОДКЛЮЧЕНИЕ…", status: "loading" },
  };

  const state = {
    running: false,
    phase: "off",
    adminOpen: false,
    pollTimer: 0,
    logTimer: 0,
    netTimer: 0,
    speedTimer: 0,
    toastTimer: 0,
    dl: 0,
    ul: 0,
    traffic: null,
    trafficBusy: false,
    trafficEpoch: 0,
    netBusy: false,
    lastError: "",
    themeMode: "system",
  };

  let copiedTimer = 0;
  // The element that had the focus when the drawer opened; it gets it back on close.
  let drawerOpener = null;

  const $ = (id) => document.getElementById(id);

  // The timers rewrite the same figures over and over; a write of an unchanged text still makes
  // the engine lay the page out again, so only a real change is written.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // ---- bridge ----------------------------------------------------------------

  // A rejection's reason is the core's error text; anything else is turned into text so
  // the toast and the log view always have something readable to show.
  function errorText(reason) {
    if (typeof reason === "string") return reason;
    if (reason && typeof reason.message === "string") return reason.message;
    return String(reason);
  }

  function invoke(name, args) {
    try {
      return Promise.resolve(window.nimbraBridge.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // A busy phase that flashes by is unreadable, so an action's result is shown no
  // sooner than 450 ms after it began. Failures are passed on at once.
  async function withMinDuration(call) {
    const started = Date.now();
    const result = await call();
    const elapsed = Date.now() - started;
    if (elapsed < MIN_ACTION_MS) await sleep(MIN_ACTION_MS - elapsed);
    return result;
  }

  // ---- phases and the power button --------------------------------------------

  function setPhase(phase) {
    const row = PHASES[phase];
    state.phase = phase;
    const power = $("powerBtn");
    const status = $("statusLine");
    const metrics = $("metricsBox");
    // toggle with a force touches the class attribute only when the class really changes.
    for (const name of ["on", "off", "loading"]) power.classList.toggle(name, row.power === name);
    for (const name of ["connected", "loading"]) status.classList.toggle(name, row.status === name);
    setText(status, row.text);
    if (phase === "off") {
      metrics.classList.toggle("show", false);
      setText($("dlSpeed"), "0.0");
      setText($("ulSpeed"), "0.0");
      forgetTraffic();
    } else if (phase === "on") {
      metrics.classList.toggle("show", true);
    }
    const busy = phase === "starting" || phase === "stopping";
    if (power.disabled !== busy) power.disabled = busy;
  }

  function isBusy() {
    return state.phase === "starting" || state.phase === "stopping";
  }

  async function togglePower() {
    const action = state.running ? "stop" : "start";
    try {
      if (isBusy()) return;
      if (action === "stop") {
        setPhase("stopping");
        const status = await withMinDuration(() => invoke("stop_stack"));
        state.running = Boolean(status && status.running);
      } else {
        setPhase("starting");
        const status = await withMinDuration(() => invoke("start_stack", { config: readForm() }));
        state.running = Boolean(status && status.running);
      }
      setPhase(state.running ? "on" : "off");
    } catch (reason) {
      const text = errorText(reason);
      state.running = false;
      setPhase("off");
      if (action === "start") showToast(text);
      if (state.adminOpen) appendUiLine(text);
    } finally {
      refreshLogs();
    }
  }

  function appendUiLine(text) {
    const box = $("logBox");
    const current = box.textContent.trim();
    const line = "[ui] " + text;
    box.textContent = current ? current + "\n" + line : line;
    box.scrollTop = box.scrollHeight;
  }

  // ---- status, network and speed figures --------------------------------------

  async function pollStatus() {
    try {
      const status = await invoke("stack_status");
      state.running = Boolean(status && status.running);
      if (!isBusy()) setPhase(status && status.reconnecting ? "reconnecting" : state.running ? "on" : "off");
    } catch (_) {
      // A failed poll changes nothing; the next one comes in 2 s.
    }
  }

  function formatIp(ip) {
    const text = typeof ip === "string" ? ip.trim() : "";
    return text || NO_VALUE;
  }

  function formatPing(pingMs) {
    return typeof pingMs === "number" && pingMs > 0 ? pingMs + " ms" : NO_VALUE;
  }

  // An IPv6 address is longer than its card is wide: it may wrap after a colon (a <wbr> after
  // each run of colons), never inside a group of digits. The text itself stays the address.
  function showAddress(el, text) {
    if (el.textContent === text) return;
    const parts = [];
    for (const piece of text.split(/(:+)/)) {
      if (piece === "") continue;
      parts.push(document.createTextNode(piece));
      if (piece[0] === ":") parts.push(document.createElement("wbr"));
    }
    el.replaceChildren(...parts);
  }

  // The probe can outlast the 5 s period; a tick that finds one in flight is skipped.
  async function refreshNetwork() {
    if (state.netBusy) return;
    state.netBusy = true;
    try {
      const snapshot = await invoke("network_snapshot");
      showAddress($("ipValue"), formatIp(snapshot && snapshot.ip));
      setText($("pingValue"), formatPing(snapshot && snapshot.pingMs));
    } catch (_) {
      showAddress($("ipValue"), NO_VALUE);
      setText($("pingValue"), NO_VALUE);
    } finally {
      state.netBusy = false;
    }
  }

  // The speed figures are measured: the tunnel adapter's byte counters (stack_traffic), sampled
  // every 1500 ms while running; each figure is the change between two samples in Mbit/s.
  // `traffic` is the last sample, the baseline of the next figure: { received, sent, at }.

  // Drops the baseline, so the next sample only sets a new one. Answers still on their way
  // belong to the old baseline and are ignored.
  function forgetTraffic() {
    state.traffic = null;
    state.trafficEpoch += 1;
  }

  function isCounter(value) {
    return typeof value === "number" && Number.isFinite(value) && value >= 0;
  }

  function showSpeeds(dl, ul) {
    state.dl = dl;
    state.ul = ul;
    setText($("dlSpeed"), dl === null ? NO_VALUE : dl.toFixed(1));
    setText($("ulSpeed"), ul === null ? NO_VALUE : ul.toFixed(1));
  }

  function mbitPerSecond(bytes, ms) {
    return (bytes * 8) / (ms * 1000);
  }

  // One sample. Nothing to measure (null), a failed call or a malformed answer shows "—" in both
  // figures, without a toast: a figure is not worth interrupting the user for.
  function takeSample(counters) {
    const at = performance.now();
    if (!counters || !isCounter(counters.receivedBytes) || !isCounter(counters.sentBytes)) {
      forgetTraffic();
      showSpeeds(null, null);
      return;
    }
    const sample = { received: counters.receivedBytes, sent: counters.sentBytes, at };
    const last = state.traffic;
    state.traffic = sample;
    // The first sample only sets the baseline; a counter that went backwards (the adapter was
    // made anew) starts a new one. The figures keep what they show until a real measurement.
    if (!last || sample.at <= last.at || sample.received < last.received || sample.sent < last.sent) return;
    const ms = sample.at - last.at;
    showSpeeds(mbitPerSecond(sample.received - last.received, ms), mbitPerSecond(sample.sent - last.sent, ms));
  }

  // A slow answer is not queued behind: a tick that finds a sample in flight is skipped.
  async function tickSpeed() {
    if (!state.running || state.trafficBusy) return;
    state.trafficBusy = true;
    const epoch = state.trafficEpoch;
    let counters = null;
    try {
      counters = await invoke("stack_traffic");
    } catch (_) {
      counters = null;
    } finally {
      state.trafficBusy = false;
    }
    if (epoch === state.trafficEpoch && state.running) takeSample(counters);
  }

  // ---- toast -----------------------------------------------------------------

  function showToast(text) {
    state.lastError = text;
    $("toastMessage").textContent = text;
    $("errorToast").classList.remove("hidden");
    if (state.toastTimer) clearTimeout(state.toastTimer);
    state.toastTimer = setTimeout(hideToast, TOAST_MS);
  }

  function hideToast() {
    $("errorToast").classList.add("hidden");
    if (state.toastTimer) clearTimeout(state.toastTimer);
    state.toastTimer = 0;
  }

  async function copyLastError() {
    if (!state.lastError) return;
    const button = $("toastCopyBtn");
    try {
      await navigator.clipboard.writeText(state.lastError);
    } catch (_) {
      return; // no clipboard, no change
    }
    button.textContent = "Скопировано";
    if (copiedTimer) clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copiedTimer = 0;
      button.textContent = "Скопировать";
    }, COPIED_MS);
  }

  // ---- theme -----------------------------------------------------------------

  function systemPrefersDark() {
    return Boolean(window.matchMedia && window.matchMedia(DARK_QUERY).matches);
  }

  function applyTheme(mode) {
    state.themeMode = mode;
    const effective = mode === "light" || mode === "dark" ? mode : systemPrefersDark() ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", effective);
    $("themeToggle").checked = effective === "dark";
  }

  function storedThemeMode() {
    let value = null;
    try {
      value = window.localStorage.getItem(THEME_STORAGE_KEY);
    } catch (_) {
      // storage unavailable: follow the system
    }
    return value === "light" || value === "dark" || value === "system" ? value : "system";
  }

  function onThemeSwitch() {
    const mode = $("themeToggle").checked ? "dark" : "light";
    applyTheme(mode);
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, mode);
    } catch (_) {
      // the choice still holds for this run
    }
  }

  function onSystemThemeChange() {
    if (state.themeMode === "system") applyTheme("system");
  }

  // ---- developer drawer ------------------------------------------------------

  // The open drawer is a modal dialog: the main screen and the toast behind it are inert (no
  // focus, no clicks, no typing), the focus moves into the drawer and, on close, goes back to
  // where it was. The key field is masked again on every close.
  function setAdminOpen(open) {
    const wasOpen = state.adminOpen;
    state.adminOpen = open;
    const drawer = $("adminDrawer");
    drawer.classList.toggle("hidden", !open);
    $("backdrop").classList.toggle("hidden", !open);
    document.querySelector("main.app").inert = open;
    $("errorToast").inert = open;
    if (open && !wasOpen) {
      drawerOpener = document.activeElement;
      const [first] = drawerTabbables();
      if (first) first.focus();
    } else if (!open && wasOpen) {
      showKey(false);
      const opener = drawerOpener;
      drawerOpener = null;
      if (drawer.contains(document.activeElement)) document.activeElement.blur();
      if (opener && opener !== document.body && opener.isConnected) opener.focus();
    }
  }

  // The drawer's controls that Tab reaches, in the order it reaches them.
  function drawerTabbables() {
    return [...$("adminDrawer").querySelectorAll("button, input, select, textarea, [tabindex]")].filter(
      (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
    );
  }

  // Tab past the drawer's last control comes back to its first, Shift+Tab the other way round;
  // a focus that is somewhere else (a click on the backdrop) is brought back in.
  function keepTabInDrawer(event) {
    const items = drawerTabbables();
    if (items.length === 0) return;
    const active = document.activeElement;
    const inside = $("adminDrawer").contains(active);
    const target = event.shiftKey
      ? (!inside || active === items[0]) && items[items.length - 1]
      : (!inside || active === items[items.length - 1]) && items[0];
    if (target) {
      event.preventDefault();
      target.focus();
    }
  }

  function showKey(shown) {
    $("keyHex").type = shown ? "text" : "password";
    setText($("keyRevealBtn"), shown ? "Hide" : "Show");
  }

  // Entries are separated by line feeds, commas and semicolons; blanks and tabs are not
  // separators, so "1.1.1.1 8.8.8.8" stays one (wrong) entry for the core to reject.
  function splitList(text) {
    return String(text)
      .split(/[\n,;]+/)
      .map((piece) => piece.trim())
      .filter((piece) => piece !== "");
  }

  // A number field reads "" when it is empty or holds no number.
  function numberOr(text, fallback) {
    return text === "" ? fallback : Number(text);
  }

  function readForm() {
    return {
      useWintunTunnel: $("useWintunTunnel").checked,
      roomId: $("roomId").value.trim(),
      keyHex: $("keyHex").value.trim(),
      socksPort: numberOr($("socksPort").value, BUILT_IN.socksPort),
      mtu: numberOr($("mtu").value, BUILT_IN.mtu),
      dnsServers: splitList($("dnsServers").value),
      tunLogLevel: $("tunLogLevel").value.trim() || BUILT_IN.tunLogLevel,
      leakGuard: $("leakGuard").checked,
      reconnect: $("reconnect").checked,
    };
  }

  function textOr(value, fallback) {
    const text = typeof value === "string" ? value.trim() : "";
    return text || fallback;
  }

  function fillForm(config) {
    const c = config || {};
    $("useWintunTunnel").checked = c.useWintunTunnel === undefined ? true : Boolean(c.useWintunTunnel);
    $("roomId").value = textOr(c.roomId, BUILT_IN.roomId);
    $("keyHex").value = textOr(c.keyHex, BUILT_IN.keyHex);
    $("socksPort").value = c.socksPort === undefined || c.socksPort === null ? String(BUILT_IN.socksPort) : String(c.socksPort);
    $("mtu").value = c.mtu === undefined || c.mtu === null ? String(BUILT_IN.mtu) : String(c.mtu);
    const dns = Array.isArray(c.dnsServers) && c.dnsServers.length > 0 ? c.dnsServers : BUILT_IN.dnsServers;
    $("dnsServers").value = dns.join("\n");
    // A level outside the five options leaves no selection; readForm then sends "warn".
    $("tunLogLevel").value = c.tunLogLevel === undefined || c.tunLogLevel === null ? BUILT_IN.tunLogLevel : String(c.tunLogLevel);
    // A profile from before the guard existed has no such key: the guard stays on.
    $("leakGuard").checked = c.leakGuard === undefined ? BUILT_IN.leakGuard : Boolean(c.leakGuard);
    $("reconnect").checked = c.reconnect === undefined ? BUILT_IN.reconnect : Boolean(c.reconnect);
  }

  async function refreshLogs() {
    if (!state.adminOpen) return;
    try {
      const lines = await invoke("stack_logs");
      const list = Array.isArray(lines) ? lines : [];
      const box = $("logBox");
      // An unchanged journal is not laid out again; the view still returns to its end.
      setText(box, list.slice(-LOG_TAIL_LINES).join("\n"));
      box.scrollTop = box.scrollHeight;
    } catch (_) {
      // the view keeps what it showed
    }
  }

  function appendFormError(reason) {
    const box = $("logBox");
    box.textContent = (box.textContent + "\n[ui] " + errorText(reason)).trim();
    box.scrollTop = box.scrollHeight;
  }

  async function loadProfile() {
    try {
      fillForm(await invoke("load_profile"));
    } catch (reason) {
      appendFormError(reason);
    }
  }

  async function saveProfile() {
    try {
      await invoke("save_profile", { config: readForm() });
    } catch (reason) {
      appendFormError(reason);
    }
  }

  function onKeyDown(event) {
    if (event.ctrlKey && event.shiftKey && event.altKey && String(event.code).toLowerCase() === "keyd") {
      event.preventDefault();
      // A held key repeats its keydown; one press is one toggle.
      if (event.repeat) return;
      setAdminOpen(!state.adminOpen);
      if (state.adminOpen) refreshLogs();
      return;
    }
    if (event.key === "Escape" && state.adminOpen) setAdminOpen(false);
    if (event.key === "Tab" && state.adminOpen) keepTabInDrawer(event);
  }

  function onBackdropClick() {
    if (!isBusy()) setAdminOpen(false);
  }

  // ---- start-up --------------------------------------------------------------

  async function showVersion() {
    let label = VERSION_FALLBACK;
    try {
      const version = await window.nimbraBridge.appVersion();
      label = "v" + version;
    } catch (_) {
      // keep the fallback label
    }
    $("versionBtn").textContent = label;
  }

  function startTimers() {
    state.pollTimer = setInterval(pollStatus, POLL_MS);
    state.logTimer = setInterval(refreshLogs, LOG_MS);
    state.netTimer = setInterval(refreshNetwork, NET_MS);
    if (state.speedTimer) clearInterval(state.speedTimer);
    state.speedTimer = setInterval(tickSpeed, SPEED_MS);
  }

  async function startUp() {
    applyTheme(storedThemeMode());
    await showVersion();

    $("powerBtn").addEventListener("click", togglePower);
    $("closeAdminBtn").addEventListener("click", () => setAdminOpen(false));
    $("backdrop").addEventListener("click", onBackdropClick);
    $("loadBtn").addEventListener("click", loadProfile);
    $("saveBtn").addEventListener("click", saveProfile);
    $("keyRevealBtn").addEventListener("click", () => showKey($("keyHex").type === "password"));
    $("adminForm").addEventListener("submit", (event) => event.preventDefault());
    $("themeToggle").addEventListener("change", onThemeSwitch);
    $("toastCloseBtn").addEventListener("click", hideToast);
    $("toastCopyBtn").addEventListener("click", copyLastError);
    if (window.matchMedia) window.matchMedia(DARK_QUERY).addEventListener("change", onSystemThemeChange);

    window.addEventListener("keydown", onKeyDown);

    setPhase("off");

    try {
      fillForm(await invoke("load_profile"));
    } catch (_) {
      // an unreadable profile leaves the built-in values in the form
    }

    await pollStatus();
    refreshNetwork();
    startTimers();
  }

  // The built-in room ID and key belong to the form's initial values, like the rest of
  // its markup, so they are in place before anything else runs.
  $("roomId").defaultValue = BUILT_IN.roomId;
  $("keyHex").defaultValue = BUILT_IN.keyHex;

  // The page's operations, for the developer console and the browser tests.
  window.nimbraPage = Object.freeze({
    state, setPhase, togglePower, withMinDuration, pollStatus, refreshNetwork, showToast, hideToast,
    applyTheme, setAdminOpen, splitList, readForm, fillForm, refreshLogs,
  });

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", startUp);
  } else {
    startUp();
  }
})();
