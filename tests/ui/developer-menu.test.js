"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { useBrowser, openPage, readLaunchDefaults, pressDevShortcut, finishTransitions } = require("./harness");

const env = useBrowser();

// Judged by what is on the screen: the drawer is what a point in the middle of the window hits,
// the backdrop what a point in the drawer's 12 px margin hits.
const isOpen = (page) =>
  page.evaluate(() => [
    nimbraPage.state.adminOpen,
    document.getElementById("adminDrawer").contains(document.elementFromPoint(210, 380)),
    document.elementFromPoint(210, 5) === document.getElementById("backdrop"),
  ]);
const OPEN = [true, true, true];
const CLOSED = [false, false, false];

// Sends a keydown with a physical code and the character the active layout gives it.
const sendKey = (page, init) =>
  page.evaluate((i) => !window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...i })), init);

// Fills the form from a profile through the Load button and reads it back through Save.
async function roundTrip(page, profile) {
  await page.answer("load_profile", { result: profile });
  await page.click("#loadBtn");
  const before = (await page.calls("save_profile")).length;
  await page.click("#saveBtn");
  const calls = await page.calls("save_profile");
  assert.equal(calls.length, before + 1);
  return calls[calls.length - 1].args.config;
}

describe("shortcut and closing", () => {
  const keys = [
    { name: "Ctrl+Shift+Alt+D, Latin layout", init: { code: "KeyD", key: "D", ctrlKey: true, shiftKey: true, altKey: true }, toggles: true },
    { name: "Ctrl+Shift+Alt+D, Cyrillic layout", init: { code: "KeyD", key: "В", ctrlKey: true, shiftKey: true, altKey: true }, toggles: true },
    { name: "Ctrl+Shift+D without Alt", init: { code: "KeyD", key: "D", ctrlKey: true, shiftKey: true }, toggles: false },
    { name: "Ctrl+Alt+D without Shift", init: { code: "KeyD", key: "d", ctrlKey: true, altKey: true }, toggles: false },
    { name: "a layout that puts the letter D on another key", init: { code: "KeyH", key: "D", ctrlKey: true, shiftKey: true, altKey: true }, toggles: false },
  ];

  test("the drawer toggles on the physical D key with all three modifiers only", async () => {
    const page = await openPage(env);
    for (const k of keys) {
      await page.evaluate(() => nimbraPage.setAdminOpen(false));
      const prevented = await sendKey(page, k.init);
      assert.deepEqual(await isOpen(page), k.toggles ? OPEN : CLOSED, k.name);
      assert.equal(prevented, k.toggles, `${k.name}: default action suppressed`);
      if (k.toggles) {
        await sendKey(page, k.init);
        assert.deepEqual(await isOpen(page), CLOSED, `${k.name} closes again`);
      }
    }
    page.check();
  });

  test("a real key press opens it and fetches the journal at once; closed, the 1.2 s timer asks nothing", async () => {
    const page = await openPage(env, { answers: { stack_logs: { result: ["[system] hello"] } } });
    await page.clock.runFor(2400);
    assert.equal((await page.calls("stack_logs")).length, 0);
    await page.keyboard.press("Control+Shift+Alt+KeyD");
    assert.deepEqual(await isOpen(page), OPEN);
    assert.equal((await page.calls("stack_logs")).length, 1);
    assert.equal(await page.text("#logBox"), "[system] hello");
    await page.clock.runFor(1200);
    assert.equal((await page.calls("stack_logs")).length, 2);
    page.check();
  });

  test("Escape and the close button always close; the backdrop not during a busy phase", async () => {
    const page = await openPage(env, { answers: { start_stack: { result: { running: true, tavrelPid: 1, tun2socksPid: 2 }, delay: 5000 } } });
    await pressDevShortcut(page);
    await page.evaluate(() => void nimbraPage.togglePower()); // the drawer covers the button
    assert.equal(await page.evaluate(() => nimbraPage.state.phase), "starting");

    await page.mouse.click(200, 5); // the backdrop shows in the drawer's 12 px margin
    assert.deepEqual(await isOpen(page), OPEN, "backdrop ignored while starting");
    await page.keyboard.press("Escape");
    assert.deepEqual(await isOpen(page), CLOSED, "Escape works while starting");

    await pressDevShortcut(page);
    await page.click("#closeAdminBtn");
    assert.deepEqual(await isOpen(page), CLOSED, "close button works while starting");

    await page.clock.runFor(5000);
    assert.equal(await page.evaluate(() => nimbraPage.state.phase), "on");
    await pressDevShortcut(page);
    await page.mouse.click(200, 5);
    assert.deepEqual(await isOpen(page), CLOSED, "backdrop closes outside busy phases");
    page.check();
  });
});

describe("the drawer is a dialog", () => {
  const focused = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      return { id: el.id || el.tagName.toLowerCase(), inDrawer: document.getElementById("adminDrawer").contains(el) };
    });

  test("focus moves in, Tab and Shift+Tab stay inside, and nothing behind can be reached", async () => {
    const page = await openPage(env, { answers: { start_stack: { error: "administrator rights are required for Wintun mode" } } });
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal((await focused(page)).id, "powerBtn", "the power button has the focus before");
    await page.keyboard.press("Enter"); // a failed start: the toast with its buttons is shown too
    assert.equal(await page.locator("#toastCloseBtn").isVisible(), true);
    await page.keyboard.press("Control+Shift+Alt+KeyD");
    assert.deepEqual(await isOpen(page), OPEN);
    assert.deepEqual(await focused(page), { id: "closeAdminBtn", inDrawer: true }, "the focus moved in");

    const forward = [];
    for (let i = 0; i < 16; i++) {
      await page.keyboard.press("Tab");
      forward.push(await focused(page));
    }
    assert.ok(forward.every((f) => f.inDrawer), `Tab stays inside: ${JSON.stringify(forward)}`);
    const ids = forward.map((f) => f.id);
    for (const id of ["keyHex", "keyRevealBtn", "saveBtn", "logBox", "closeAdminBtn"]) assert.ok(ids.includes(id), `${id} is reached`);
    assert.equal(ids[ids.indexOf("logBox") + 1], "closeAdminBtn", "after the last control comes the first");

    await page.focus("#closeAdminBtn");
    await page.keyboard.press("Shift+Tab");
    assert.deepEqual(await focused(page), { id: "logBox", inDrawer: true }, "Shift+Tab from the first goes to the last");
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press("Shift+Tab");
      assert.ok((await focused(page)).inDrawer, "Shift+Tab stays inside");
    }

    // Keys reach nothing behind the drawer, a focus lost to the page comes back in, and a point
    // over the power button hits the drawer.
    await page.focus("#roomId");
    await page.keyboard.press("Enter");
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press("Shift+Tab");
    assert.deepEqual(await focused(page), { id: "logBox", inDrawer: true }, "a lost focus comes back in");
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press("Tab");
    assert.deepEqual(await focused(page), { id: "closeAdminBtn", inDrawer: true });
    assert.equal((await page.calls("start_stack")).length, 1, "nothing behind the drawer started the stack again");
    // Not even a script, or a screen reader's cursor, can put the focus behind the drawer.
    await page.evaluate(() => {
      document.getElementById("powerBtn").focus();
      document.getElementById("toastCloseBtn").focus();
    });
    assert.deepEqual(await focused(page), { id: "closeAdminBtn", inDrawer: true }, "the page behind is inert");
    const hitPower = await page.evaluate(() => {
      const r = document.getElementById("powerBtn").getBoundingClientRect();
      return document.querySelector("main").contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    });
    assert.equal(hitPower, false, "the power button cannot be clicked");
    page.check();
  });

  test("on close by Escape, the Close button or the backdrop the focus returns to where it was", async () => {
    const page = await openPage(env);
    const closers = {
      Escape: () => page.keyboard.press("Escape"),
      "Close button": () => page.click("#closeAdminBtn"),
      backdrop: () => page.mouse.click(210, 5),
      shortcut: () => page.keyboard.press("Control+Shift+Alt+KeyD"),
    };
    for (const [name, close] of Object.entries(closers)) {
      await page.focus("#themeToggle");
      await page.keyboard.press("Control+Shift+Alt+KeyD");
      assert.ok((await focused(page)).inDrawer, name);
      await close();
      assert.deepEqual(await isOpen(page), CLOSED, name);
      assert.equal((await focused(page)).id, "themeToggle", `${name} gives the focus back`);
    }
    page.check();
  });

  test("holding the shortcut toggles once, however often the key repeats", async () => {
    const page = await openPage(env);
    for (const expected of [OPEN, CLOSED]) {
      await page.keyboard.down("Control");
      await page.keyboard.down("Shift");
      await page.keyboard.down("Alt");
      for (let i = 0; i < 4; i++) {
        await page.keyboard.down("KeyD"); // the first press, then repeats
        assert.deepEqual(await isOpen(page), expected, `after keydown ${i + 1}`);
      }
      await page.keyboard.up("KeyD");
      await page.keyboard.up("Alt");
      await page.keyboard.up("Shift");
      await page.keyboard.up("Control");
    }
    page.check();
  });

  test("the key can be shown and is masked again when the drawer closes", async () => {
    const page = await openPage(env);
    const key = () =>
      page.evaluate(() => ({ type: document.getElementById("keyHex").type, button: document.getElementById("keyRevealBtn").textContent }));
    await pressDevShortcut(page);
    assert.deepEqual(await key(), { type: "password", button: "Show" });
    await page.click("#keyRevealBtn");
    assert.deepEqual(await key(), { type: "text", button: "Hide" });
    assert.equal(await page.inputValue("#keyHex"), readLaunchDefaults().keyHex, "the shown key is the built-in one");
    await page.click("#keyRevealBtn");
    assert.deepEqual(await key(), { type: "password", button: "Show" });
    await page.click("#keyRevealBtn");
    await page.keyboard.press("Escape");
    await pressDevShortcut(page);
    assert.deepEqual(await key(), { type: "password", button: "Show" }, "masked again after a close");
    page.check();
  });
});

describe("form", () => {
  test("splitList separates at line feeds, commas and semicolons only", async () => {
    const page = await openPage(env);
    const cases = [
      ["1.1.1.1, 8.8.8.8", ["1.1.1.1", "8.8.8.8"]],
      ["1.1.1.1;8.8.8.8\n\n\n9.9.9.9", ["1.1.1.1", "8.8.8.8", "9.9.9.9"]],
      ["1.1.1.1\r\n8.8.8.8\r\n", ["1.1.1.1", "8.8.8.8"]],
      ["1.1.1.1 8.8.8.8", ["1.1.1.1 8.8.8.8"]],
      ["\t1.1.1.1\t,,;; ", ["1.1.1.1"]],
      [" , ;\n", []],
    ];
    for (const [text, expected] of cases) {
      assert.deepEqual(await page.evaluate((t) => nimbraPage.splitList(t), text), expected, JSON.stringify(text));
    }
    page.check();
  });

  test("what fillForm writes, readForm reads back; absent or empty values take the built-in ones", async () => {
    const page = await openPage(env);
    const d = readLaunchDefaults();
    const builtIn = {
      useWintunTunnel: true, roomId: d.roomId, keyHex: d.keyHex, socksPort: 8809, mtu: 1500,
      dnsServers: ["1.1.1.1", "8.8.8.8"], tunLogLevel: "warn", leakGuard: true, reconnect: true,
    };
    const full = {
      useWintunTunnel: false, roomId: "55550000111122", keyHex: "ab".repeat(32), socksPort: 1080, mtu: 1400,
      dnsServers: ["9.9.9.9", "149.112.112.112", "2620:fe::fe"], tunLogLevel: "debug", leakGuard: false, reconnect: false,
    };
    await pressDevShortcut(page);
    const cases = [
      { name: "full record", profile: full, sent: full },
      { name: "empty object", profile: {}, sent: builtIn },
      { name: "blank room and key, empty DNS list", profile: { ...full, roomId: "", keyHex: "  \t", dnsServers: [] }, sent: { ...full, roomId: d.roomId, keyHex: d.keyHex, dnsServers: builtIn.dnsServers } },
      { name: "padded room and key", profile: { ...full, roomId: "  123  ", keyHex: " ff\n" }, sent: { ...full, roomId: "123", keyHex: "ff" } },
      { name: "unknown log level", profile: { ...full, tunLogLevel: "verbose" }, sent: { ...full, tunLogLevel: "warn" } },
      { name: "out-of-range port and MTU go out as they are", profile: { ...full, socksPort: 70000, mtu: 0 }, sent: { ...full, socksPort: 70000, mtu: 0 } },
      { name: "a profile from before the leak guard keeps it on", profile: (({ leakGuard, ...older }) => older)(full), sent: { ...full, leakGuard: true } },
      { name: "a profile from before reconnecting reconnects", profile: (({ reconnect, ...older }) => older)(full), sent: { ...full, reconnect: true } },
    ];
    for (const c of cases) {
      assert.deepEqual(await roundTrip(page, c.profile), c.sent, c.name);
    }
    // The unknown level shows as no selection at all.
    await roundTrip(page, { tunLogLevel: "verbose" });
    assert.equal(await page.evaluate(() => document.getElementById("tunLogLevel").selectedIndex), -1);
    page.check();
  });

  test("typed values: trimmed texts, empty number fields take 8809 and 1500", async () => {
    const page = await openPage(env);
    await pressDevShortcut(page);
    await page.fill("#roomId", "  98765432101234  ");
    await page.fill("#socksPort", "");
    await page.fill("#mtu", "");
    await page.fill("#dnsServers", "1.0.0.1; 8.8.4.4,\n\n10.0.0.1 10.0.0.2");
    await page.selectOption("#tunLogLevel", "error");
    await page.uncheck("#useWintunTunnel");
    await page.uncheck("#leakGuard");
    await page.uncheck("#reconnect");
    await page.click("#saveBtn");
    const [save] = await page.calls("save_profile");
    assert.deepEqual(
      { ...save.args.config, keyHex: undefined },
      {
        useWintunTunnel: false, roomId: "98765432101234", keyHex: undefined, socksPort: 8809, mtu: 1500,
        dnsServers: ["1.0.0.1", "8.8.4.4", "10.0.0.1 10.0.0.2"], tunLogLevel: "error", leakGuard: false,
        reconnect: false,
      },
    );
    page.check();
  });

  test("failing Load or Save adds a [ui] line and leaves the form as it was", async () => {
    const page = await openPage(env, {
      answers: {
        stack_logs: { result: ["[system] start", "[tavrel] ready"] },
        load_profile: [{ result: {} }, { error: "cannot read profile: duplicate key \"mtu\"" }],
        save_profile: { error: "invalid args `config` for command `save_profile`: invalid value: integer `70000`" },
      },
    });
    await pressDevShortcut(page);
    await page.fill("#socksPort", "70000");
    await page.click("#loadBtn");
    await page.click("#saveBtn");
    assert.equal(
      await page.text("#logBox"),
      "[system] start\n[tavrel] ready\n[ui] cannot read profile: duplicate key \"mtu\"\n" +
        "[ui] invalid args `config` for command `save_profile`: invalid value: integer `70000`",
    );
    assert.equal(await page.inputValue("#socksPort"), "70000");
    page.check();
  });
});

describe("log view", () => {
  test("shows the newest 300 lines at the bottom and scrolls to the end on every refresh", async () => {
    const journal = Array.from({ length: 500 }, (_, i) => `[tavrel] line ${i + 1}`);
    const page = await openPage(env, { answers: { stack_logs: { result: journal } } });
    await pressDevShortcut(page);
    const text = await page.text("#logBox");
    assert.deepEqual(text.split("\n"), journal.slice(200));
    const atEnd = () =>
      page.evaluate(() => {
        const box = document.getElementById("logBox");
        return box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
      });
    assert.ok(await atEnd());
    await page.evaluate(() => (document.getElementById("logBox").scrollTop = 0));
    await page.answer("stack_logs", { result: [...journal, "[system] newer"] });
    await page.clock.runFor(1200);
    assert.ok((await page.text("#logBox")).endsWith("[tavrel] line 500\n[system] newer"));
    assert.ok(await atEnd());

    await page.answer("stack_logs", { error: "state lock poisoned" });
    await page.clock.runFor(1200);
    assert.ok((await page.text("#logBox")).endsWith("[system] newer"), "a failed refresh keeps the view");
    page.check();
  });

  test("a click during a busy phase still refreshes the log at once", async () => {
    const page = await openPage(env, {
      answers: {
        start_stack: { result: { running: true, tavrelPid: 1, tun2socksPid: 2 }, delay: 5000 },
        stack_logs: [{ result: ["[system] before"] }, { result: ["[system] before", "[tavrel] starting"] }],
      },
    });
    await pressDevShortcut(page);
    await page.evaluate(() => void nimbraPage.togglePower()); // the drawer covers the button
    await page.clock.runFor(100);
    const before = (await page.calls("stack_logs")).length;
    await page.evaluate(() => void nimbraPage.togglePower()); // refused: the start is in flight
    assert.equal((await page.calls("stack_logs")).length, before + 1);
    assert.equal(await page.text("#logBox"), "[system] before\n[tavrel] starting");
    assert.equal((await page.calls("start_stack")).length, 1);
    page.check();
  });

  test("a failed start writes a [ui] line that lasts until the journal's answer replaces it", async () => {
    const page = await openPage(env, {
      answers: {
        start_stack: { error: "engine exited early: exit code: 0xc0000135" },
        stack_logs: [{ result: ["[system] preparing runtime  \n"] }, { result: ["[system] from the journal"], delay: 300 }],
      },
    });
    await pressDevShortcut(page);
    await page.evaluate(() => void nimbraPage.togglePower());
    assert.equal(await page.text("#logBox"), "[system] preparing runtime\n[ui] engine exited early: exit code: 0xc0000135");
    assert.equal(await page.text("#toastMessage"), "engine exited early: exit code: 0xc0000135");
    await page.clock.runFor(300);
    assert.equal(await page.text("#logBox"), "[system] from the journal");
    page.check();
  });
});
