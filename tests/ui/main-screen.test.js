"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { useBrowser, openPage, readLaunchDefaults, waitFor, finishTransitions } = require("./harness");

const env = useBrowser();

const RUNNING = { running: true, tavrelPid: 4100, tun2socksPid: 4200 };
const STOPPED = { running: false, tavrelPid: null, tun2socksPid: null };

async function phaseView(page) {
  return page.evaluate(() => ({
    phase: nimbraPage.state.phase,
    power: [...document.getElementById("powerBtn").classList].sort().join(" "),
    status: document.getElementById("statusLine").textContent,
    statusClass: [...document.getElementById("statusLine").classList].sort().join(" "),
    disabled: document.getElementById("powerBtn").disabled,
    shown: document.getElementById("metricsBox").classList.contains("show"),
  }));
}

describe("start-up", () => {
  test("shows the version, the off phase, the first snapshot, and fills the form from the profile", async () => {
    const page = await openPage(env, {
      answers: {
        load_profile: { result: { roomId: "11112222333344", socksPort: 9000 } },
        network_snapshot: { result: { ip: "198.51.100.4\n", pingMs: 31 } },
      },
    });
    assert.equal(await page.text("#versionBtn"), "v0.1.0");
    assert.deepEqual(await phaseView(page), {
      phase: "off", power: "off power", status: "ОТКЛЮЧЕНО", statusClass: "status", disabled: false, shown: false,
    });
    assert.equal(await page.text("#ipValue"), "198.51.100.4");
    assert.equal(await page.text("#pingValue"), "31 ms");
    assert.equal(await page.inputValue("#roomId"), "11112222333344");
    assert.equal(await page.inputValue("#socksPort"), "9000");
    const order = await page.evaluate(() => fakeBridge.calls.map((c) => c.name));
    assert.deepEqual(order, ["load_profile", "stack_status", "network_snapshot"]);
    page.check();
  });

  test("a failed version query shows v1.0.0", async () => {
    const page = await openPage(env, { version: { error: "no version" } });
    assert.equal(await page.text("#versionBtn"), "v1.0.0");
    page.check();
  });

  test("a core already running at start-up puts the page straight into the on phase", async () => {
    const page = await openPage(env, { answers: { stack_status: { result: RUNNING } } });
    assert.equal((await phaseView(page)).phase, "on");
    assert.equal(await page.text("#statusLine"), "ПОДКЛЮЧЕНО");
    page.check();
  });

  test("an unreadable profile leaves the built-in form values while polls and timers still run", async () => {
    const page = await openPage(env, {
      answers: { load_profile: { error: "cannot read profile: expected value at line 1 column 1" } },
    });
    const defaults = readLaunchDefaults();
    assert.equal(await page.inputValue("#roomId"), defaults.roomId);
    assert.equal(await page.inputValue("#keyHex"), defaults.keyHex);
    assert.equal(await page.text("#ipValue"), "203.0.113.7");

    await page.answer("stack_status", { result: RUNNING });
    await page.clock.runFor(2000);
    assert.equal((await phaseView(page)).phase, "on", "the 2 s status poll runs");
    await page.clock.runFor(3000);
    assert.equal((await page.calls("network_snapshot")).length, 2, "the 5 s network refresh runs");
    await page.clock.runFor(1500);
    assert.ok((await page.calls("stack_traffic")).length >= 1, "the speed figures are sampled while running");
    assert.ok((await page.calls("stack_status")).length >= 4);
    page.check();
  });
});

describe("phases", () => {
  const rows = [
    { phase: "off", power: "off power", status: "ОТКЛЮЧЕНО", statusClass: "status", disabled: false },
    { phase: "starting", power: "loading power", status: "ПОДКЛЮЧЕНИЕ...", statusClass: "loading status", disabled: true },
    { phase: "on", power: "on power", status: "ПОДКЛЮЧЕНО", statusClass: "connected status", disabled: false },
    { phase: "stopping", power: "loading power", status: "ОТКЛЮЧЕНИЕ...", statusClass: "loading status", disabled: true },
    { phase: "reconnecting", power: "loading power", status: "ПЕРЕПОДКЛЮЧЕНИЕ…", statusClass: "loading status", disabled: false },
  ];

  test("setPhase applies each row of the table from either metrics state", async () => {
    const page = await openPage(env);
    for (const row of rows) {
      for (const shownBefore of [false, true]) {
        const view = await page.evaluate(
          ([phase, shown]) => {
            nimbraPage.setPhase(shown ? "on" : "off");
            document.getElementById("dlSpeed").textContent = "42.0";
            document.getElementById("ulSpeed").textContent = "17.5";
            nimbraPage.setPhase(phase);
            return {
              speeds: [document.getElementById("dlSpeed").textContent, document.getElementById("ulSpeed").textContent],
            };
          },
          [row.phase, shownBefore],
        );
        const expectShown = row.phase === "on" ? true : row.phase === "off" ? false : shownBefore;
        assert.deepEqual(await phaseView(page), { ...row, shown: expectShown }, `${row.phase} after shown=${shownBefore}`);
        assert.deepEqual(view.speeds, row.phase === "off" ? ["0.0", "0.0"] : ["42.0", "17.5"], row.phase);
      }
    }
    page.check();
  });
});

describe("power button", () => {
  const timings = [
    { name: "an answer within 100 ms is held until 450 ms", delay: 100, busyUntil: 449, doneAt: 450 },
    { name: "a slower answer ends the phase when it arrives", delay: 700, busyUntil: 699, doneAt: 700 },
  ];
  for (const t of timings) {
    test(`start: ${t.name}`, async () => {
      const page = await openPage(env, { answers: { start_stack: { result: RUNNING, delay: t.delay } } });
      await page.click("#powerBtn");
      assert.equal((await phaseView(page)).status, "ПОДКЛЮЧЕНИЕ...");
      await page.clock.runFor(t.busyUntil);
      assert.deepEqual(await phaseView(page), {
        phase: "starting", power: "loading power", status: "ПОДКЛЮЧЕНИЕ...", statusClass: "loading status", disabled: true, shown: false,
      });
      await page.clock.runFor(t.doneAt - t.busyUntil);
      assert.deepEqual(await phaseView(page), {
        phase: "on", power: "on power", status: "ПОДКЛЮЧЕНО", statusClass: "connected status", disabled: false, shown: true,
      });
      page.check();
    });
  }

  test("start sends the form's settings, stop returns to off after at least 450 ms", async () => {
    const page = await openPage(env, { answers: { stop_stack: { result: STOPPED, delay: 50 } } });
    const defaults = readLaunchDefaults();
    await page.click("#powerBtn");
    await page.clock.runFor(450);
    const [start] = await page.calls("start_stack");
    assert.deepEqual(start.args, {
      config: {
        useWintunTunnel: true, roomId: defaults.roomId, keyHex: defaults.keyHex, socksPort: 8809, mtu: 1500,
        dnsServers: ["1.1.1.1", "8.8.8.8"], tunLogLevel: "warn", leakGuard: true, reconnect: true,
      },
    });

    await page.click("#powerBtn");
    assert.equal((await phaseView(page)).status, "ОТКЛЮЧЕНИЕ...");
    assert.ok((await phaseView(page)).shown, "speed figures stay visible while stopping");
    await page.clock.runFor(449);
    assert.equal((await phaseView(page)).phase, "stopping");
    await page.clock.runFor(1);
    assert.equal((await phaseView(page)).phase, "off");
    assert.equal((await page.calls("stop_stack")).length, 1);
    page.check();
  });

  test("clicks during a busy phase start nothing further", async () => {
    const page = await openPage(env, { answers: { start_stack: { result: RUNNING, delay: 1000 } } });
    await page.click("#powerBtn");
    await page.evaluate(() => nimbraPage.togglePower()); // the button is disabled; call the handler itself
    await page.clock.runFor(1000);
    assert.equal((await page.calls("start_stack")).length, 1);
    assert.equal((await page.calls("stop_stack")).length, 0);
    page.check();
  });

  test("a start answered with running false ends in off without a toast", async () => {
    const page = await openPage(env, { answers: { start_stack: { result: STOPPED } } });
    await page.click("#powerBtn");
    await page.clock.runFor(450);
    assert.equal((await phaseView(page)).phase, "off");
    assert.ok((await page.classes("#errorToast")).includes("hidden"));
    page.check();
  });

  test("a status poll outside a busy phase follows the core; during one it only updates running", async () => {
    const page = await openPage(env, { answers: { start_stack: { result: RUNNING, delay: 3000 } } });
    await page.click("#powerBtn");
    await page.answer("stack_status", { result: RUNNING });
    await page.clock.runFor(2000);
    assert.equal((await phaseView(page)).phase, "starting");
    assert.equal(await page.evaluate(() => nimbraPage.state.running), true);
    await page.clock.runFor(1000);
    assert.equal((await phaseView(page)).phase, "on");
    await page.answer("stack_status", { result: { running: false, tavrelPid: 4100, tun2socksPid: null } });
    await page.clock.runFor(2000);
    assert.equal((await phaseView(page)).phase, "off", "a tunnel that fell apart shows as off");
    await page.answer("stack_status", { error: "state lock poisoned" });
    await page.evaluate(() => nimbraPage.setPhase("on"));
    await page.clock.runFor(2000);
    assert.equal((await phaseView(page)).phase, "on", "a failed poll changes nothing");
    page.check();
  });

  test("a reconnect shows as its own phase, and the power button then stops everything", async () => {
    const page = await openPage(env, { answers: { stack_status: { result: RUNNING } } });
    await page.answer("stack_status", { result: { running: true, reconnecting: true, tavrelPid: 4100, tun2socksPid: null } });
    await page.clock.runFor(2000);
    const view = await phaseView(page);
    assert.equal(view.phase, "reconnecting");
    assert.equal(await page.text("#statusLine"), "ПЕРЕПОДКЛЮЧЕНИЕ…");
    assert.equal(await page.evaluate(() => document.getElementById("powerBtn").disabled), false);
    await page.answer("stop_stack", { result: { running: false, reconnecting: false, tavrelPid: null, tun2socksPid: null } });
    await page.click("#powerBtn");
    await page.clock.runFor(450);
    assert.equal((await page.calls("stop_stack")).length, 1, "the click stops the stack");
    assert.equal((await page.calls("start_stack")).length, 0);
    await page.answer("stack_status", { result: { running: false, reconnecting: false, tavrelPid: null, tun2socksPid: null } });
    await page.clock.runFor(2000);
    assert.equal((await phaseView(page)).phase, "off");
    page.check();
  });
});

describe("error toast", () => {
  const FIRST = "tavrel did not open SOCKS5 on 127.0.0.1:8809 within 12 s";
  const SECOND = "administrator rights are required for Wintun mode";

  test("a failed start shows the exact text at once; a second failure replaces it and re-arms 12 s", async () => {
    const page = await openPage(env, { answers: { start_stack: [{ error: FIRST }, { error: SECOND }] } });
    await page.click("#powerBtn");
    assert.equal((await phaseView(page)).phase, "off", "a failure is shown without the 450 ms wait");
    assert.equal(await page.evaluate(() => nimbraPage.state.running), false);
    assert.ok(!(await page.classes("#errorToast")).includes("hidden"));
    assert.equal(await page.text("#toastMessage"), FIRST);

    await page.clock.runFor(5000);
    await page.click("#powerBtn");
    assert.equal(await page.text("#toastMessage"), SECOND);
    assert.equal(await page.evaluate(() => nimbraPage.state.lastError), SECOND);
    await page.clock.runFor(11999);
    assert.ok(!(await page.classes("#errorToast")).includes("hidden"), "still shown 11.999 s after the second failure");
    await page.clock.runFor(1);
    assert.ok((await page.classes("#errorToast")).includes("hidden"));
    assert.equal(await page.evaluate(() => nimbraPage.state.toastTimer), 0);
    page.check();
  });

  test("the close button hides it and disarms the timer", async () => {
    const page = await openPage(env, { answers: { start_stack: { error: FIRST } } });
    await page.click("#powerBtn");
    await page.click("#toastCloseBtn");
    assert.ok((await page.classes("#errorToast")).includes("hidden"));
    assert.equal(await page.evaluate(() => nimbraPage.state.toastTimer), 0);
    page.check();
  });

  test("copy writes the last error to the clipboard and does not extend the toast", async () => {
    const page = await openPage(env, { answers: { start_stack: { error: FIRST } } });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.origin });

    // lastError is still empty: the clipboard keeps what it had.
    await page.evaluate(() => navigator.clipboard.writeText("earlier text"));
    await page.evaluate(() => document.getElementById("toastCopyBtn").click());
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "earlier text");
    assert.equal(await page.text("#toastCopyBtn"), "Скопировать");

    await page.click("#powerBtn");
    await page.clock.runFor(6000);
    await page.click("#toastCopyBtn");
    await waitFor(page, () => document.getElementById("toastCopyBtn").textContent === "Скопировано", undefined, "copied label");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), FIRST);
    await page.clock.runFor(1200);
    assert.equal(await page.text("#toastCopyBtn"), "Скопировать");
    await page.clock.runFor(4800);
    assert.ok((await page.classes("#errorToast")).includes("hidden"), "hidden 12 s after the failure, copy or not");
    page.check();
  });

  test("after a failed stop the page is off and not running: the next click starts the stack", async () => {
    const page = await openPage(env, {
      answers: { stack_status: { result: RUNNING }, stop_stack: { error: "taskkill failed: exit code: 128" } },
    });
    await page.click("#powerBtn");
    assert.equal(await page.text("#statusLine"), "ОТКЛЮЧЕНО");
    assert.equal(await page.evaluate(() => nimbraPage.state.running), false);
    await page.click("#powerBtn");
    assert.equal(await page.text("#statusLine"), "ПОДКЛЮЧЕНИЕ...");
    assert.equal((await page.calls("start_stack")).length, 1);
    assert.equal((await page.calls("stop_stack")).length, 1);
    page.check();
  });

  test("a failed stop shows no toast; the next poll restores on if the core still runs", async () => {
    const page = await openPage(env, {
      answers: { stack_status: { result: RUNNING }, stop_stack: { error: "taskkill failed: exit code: 128" } },
    });
    assert.equal((await phaseView(page)).phase, "on");
    await page.click("#powerBtn");
    assert.equal((await phaseView(page)).phase, "off");
    assert.ok((await page.classes("#errorToast")).includes("hidden"));
    await page.clock.runFor(2000);
    assert.equal((await phaseView(page)).phase, "on");
    page.check();
  });
});

describe("network figures", () => {
  const cases = [
    { snapshot: { result: { ip: "  203.0.113.9 \r\n", pingMs: 23 } }, ip: "203.0.113.9", ping: "23 ms" },
    { snapshot: { error: "network snapshot task join error: panicked" }, ip: "—", ping: "—" },
    // after a failure, the next good snapshot shows again
    { snapshot: { result: { ip: "198.51.100.23", pingMs: 17 } }, ip: "198.51.100.23", ping: "17 ms" },
    { snapshot: { result: { ip: null, pingMs: null } }, ip: "—", ping: "—" },
    { snapshot: { result: { ip: " \n\t ", pingMs: 0 } }, ip: "—", ping: "—" },
    { snapshot: { result: {} }, ip: "—", ping: "—" },
    { snapshot: { result: { ip: "2001:db8::1", pingMs: 1 } }, ip: "2001:db8::1", ping: "1 ms" },
  ];

  test("every 5 s tick writes the trimmed address and the ping, or the em dash", async () => {
    const page = await openPage(env);
    for (const c of cases) {
      await page.evaluate(() => {
        document.getElementById("ipValue").textContent = "stale";
        document.getElementById("pingValue").textContent = "stale";
      });
      await page.answer("network_snapshot", c.snapshot);
      await page.clock.runFor(5000);
      assert.deepEqual([await page.text("#ipValue"), await page.text("#pingValue")], [c.ip, c.ping], JSON.stringify(c.snapshot));
    }
    page.check();
  });

  test("a long IPv6 address wraps after a colon, never inside a group", async () => {
    const page = await openPage(env);
    for (const ip of ["2001:0db8:85a3:0000:0000:8a2e:0370:7334", "2001:db8:aaaa:bbbb:cccc::dddd:eeee:ffff"]) {
      await page.answer("network_snapshot", { result: { ip, pingMs: 5 } });
      await page.clock.runFor(5000);
      // The rendered lines, from where each character lands on the screen.
      const view = await page.evaluate(() => {
        const el = document.getElementById("ipValue");
        const lines = [];
        let top = null;
        const range = document.createRange();
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.data.length; i++) {
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const rect = range.getBoundingClientRect();
            if (top === null || rect.top > top + 1) {
              lines.push("");
              top = rect.top;
            }
            lines[lines.length - 1] += node.data[i];
          }
        }
        return { lines, text: el.textContent, overflows: el.scrollWidth > el.clientWidth };
      });
      assert.equal(view.text, ip, "the text is the address itself");
      assert.ok(view.lines.length > 1, `${ip} is wider than its card: ${JSON.stringify(view.lines)}`);
      assert.equal(view.overflows, false);
      for (const line of view.lines.slice(0, -1)) assert.match(line, /[^:]:+$/, `${JSON.stringify(view.lines)} breaks after a colon only`);
    }
    page.check();
  });

  test("a tick that finds a 7 s snapshot in flight is skipped, not queued", async () => {
    const page = await openPage(env, { answers: { network_snapshot: [{ result: {} }, { result: { ip: "198.51.100.1", pingMs: 9 }, delay: 7000 }] } });
    await page.clock.runFor(5000); // second call starts, answers at 12 s
    assert.equal((await page.calls("network_snapshot")).length, 2);
    await page.clock.runFor(5000); // 10 s tick: busy
    assert.equal((await page.calls("network_snapshot")).length, 2);
    assert.equal(await page.evaluate(() => nimbraPage.state.netBusy), true);
    await page.clock.runFor(2000); // 12 s: the slow answer arrives
    assert.equal(await page.text("#ipValue"), "198.51.100.1");
    assert.equal(await page.evaluate(() => nimbraPage.state.netBusy), false);
    await page.clock.runFor(3000); // 15 s tick runs again
    assert.equal((await page.calls("network_snapshot")).length, 3);
    page.check();
  });
});

describe("what the user sees", () => {
  const box = (page, selector) =>
    page.evaluate((sel) => {
      const el = document.querySelector(sel);
      const rect = el.getBoundingClientRect();
      const hit = rect.height > 0 ? document.elementFromPoint(rect.x + rect.width / 2, rect.y + rect.height / 2) : null;
      return { height: rect.height, opacity: Number(getComputedStyle(el).opacity), hit: Boolean(hit && el.contains(hit)) };
    }, selector);
  // The angle the power icon shows at a moment of its animation, in degrees.
  const iconAngleAt = (page, ms) =>
    page.evaluate((t) => {
      const icon = document.querySelector(".power-icon");
      const spin = icon.getAnimations().find((a) => a.animationName === "spin" && a.playState === "running");
      if (!spin) return null;
      spin.currentTime = t;
      const m = new DOMMatrix(getComputedStyle(icon).transform);
      return Math.round(((Math.atan2(m.b, m.a) * 180) / Math.PI + 360) % 360);
    }, ms);

  test("speed cards are collapsed while off and shown while on; the icon spins only while busy", async () => {
    const page = await openPage(env, { answers: { start_stack: { result: RUNNING, delay: 1000 } } });
    await finishTransitions(page);
    assert.deepEqual(await box(page, "#metricsBox"), { height: 0, opacity: 0, hit: false }, "collapsed while off");
    assert.equal(await iconAngleAt(page, 0), null, "no spinner while off");

    await page.click("#powerBtn");
    // One full turn every 0.86 s: a quarter of it is a quarter turn.
    assert.deepEqual([await iconAngleAt(page, 215), await iconAngleAt(page, 430), await iconAngleAt(page, 645)], [90, 180, 270]);
    await finishTransitions(page);
    assert.equal((await box(page, "#metricsBox")).height, 0, "still collapsed while starting");

    await page.clock.runFor(1000);
    await finishTransitions(page);
    const shown = await box(page, "#metricsBox");
    assert.ok(shown.height > 40, `shown while on: ${JSON.stringify(shown)}`);
    assert.deepEqual({ opacity: shown.opacity, hit: shown.hit }, { opacity: 1, hit: true });
    assert.equal(await iconAngleAt(page, 0), null, "no spinner while on");
    page.check();
  });

  test("a click on the version label does nothing", async () => {
    const page = await openPage(env);
    const look = () =>
      page.evaluate(() => ({
        dom: document.documentElement.outerHTML,
        state: JSON.stringify(nimbraPage.state),
        calls: fakeBridge.calls.length,
        url: location.href,
      }));
    const before = await look();
    await page.click("#versionBtn");
    await page.clock.runFor(100);
    assert.deepEqual(await look(), before);
    page.check();
  });
});

describe("idle cost", () => {
  // Every write, even of an equal value, makes the engine restyle and lay the page out again;
  // the timers keep running, but with nothing new to show they must leave the document alone.
  test("with unchanged answers the timers write nothing, off or on, drawer closed or open", async () => {
    const page = await openPage(env, { answers: { stack_logs: { result: ["[system] ready", "[tavrel] listening"] } } });
    const mutationsOver = async (ms) => {
      await page.evaluate(() => {
        window.__mutations = [];
        new MutationObserver((list) => window.__mutations.push(...list.map((m) => `${m.type} ${m.target.id || m.target.nodeName} ${m.attributeName || ""}`))).observe(
          document.documentElement,
          { subtree: true, childList: true, attributes: true, characterData: true },
        );
      });
      await page.clock.runFor(ms);
      return page.evaluate(() => window.__mutations);
    };
    await page.clock.runFor(5000); // the first ticks have written what they have
    assert.deepEqual(await mutationsOver(10000), [], "off");
    await page.click("#powerBtn");
    await page.clock.runFor(450);
    const on = await mutationsOver(10000);
    assert.ok(on.every((m) => /^childList (dlSpeed|ulSpeed) $/.test(m)), `on: only the speed figures move: ${on}`);
    await page.keyboard.press("Control+Shift+Alt+KeyD");
    await page.clock.runFor(1200);
    const open = await mutationsOver(10000);
    assert.ok(open.every((m) => /^childList (dlSpeed|ulSpeed) $/.test(m)), `drawer open: ${open}`);
    page.check();
  });
});
