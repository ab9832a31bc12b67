"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { useBrowser, openPage, pressDevShortcut, finishTransitions, SCREENSHOT_DIR } = require("./harness");

const env = useBrowser();

const themeView = (page) =>
  page.evaluate(() => [document.documentElement.dataset.theme, document.getElementById("themeToggle").checked]);
const DARK = ["dark", true];
const LIGHT = ["light", false];
// Switches the emulated system preference and waits until the page's own listener, registered
// first, has seen the change.
async function setSystemScheme(page, scheme) {
  if (await page.evaluate((s) => matchMedia(`(prefers-color-scheme: ${s})`).matches, scheme)) return;
  const changed = page.evaluate(
    () => new Promise((resolve) => matchMedia("(prefers-color-scheme: dark)").addEventListener("change", resolve, { once: true })),
  );
  await page.evaluate(() => 0); // the listener is in place before the switch
  await page.emulateMedia({ colorScheme: scheme });
  await changed;
}
const storedMode = (page) => page.evaluate(() => localStorage.getItem("nimbra-vpn.theme-mode"));

describe("theme", () => {
  const cases = [
    { stored: undefined, system: "dark", first: DARK, afterSystemLight: LIGHT },
    { stored: "system", system: "dark", first: DARK, afterSystemLight: LIGHT },
    { stored: "Dark", system: "dark", first: DARK, afterSystemLight: LIGHT },
    { stored: "", system: "light", first: LIGHT, afterSystemLight: LIGHT },
    { stored: "light", system: "dark", first: LIGHT, afterSystemLight: LIGHT },
    { stored: "dark", system: "light", first: DARK, afterSystemLight: DARK },
  ];
  for (const c of cases) {
    test(`stored ${JSON.stringify(c.stored)} with a ${c.system} system`, async () => {
      const page = await openPage(env, { storedTheme: c.stored, colorScheme: c.system });
      assert.deepEqual(await themeView(page), c.first);
      await setSystemScheme(page, "light");
      assert.deepEqual(await themeView(page), c.afterSystemLight);
      assert.equal(await storedMode(page), c.stored === undefined ? null : c.stored, "start-up stores nothing");
      page.check();
    });
  }

  test("the switch's knob moves to the right for dark and back for light", async () => {
    const page = await openPage(env, { colorScheme: "light" });
    // Where the knob sits inside the track, in px from the track's left edge.
    const knobX = async () => {
      await finishTransitions(page);
      return page.evaluate(() => {
        const knob = getComputedStyle(document.getElementById("themeToggle"), "::before");
        return parseFloat(knob.left) + new DOMMatrix(knob.transform).m41;
      });
    };
    assert.equal(await knobX(), 2);
    await page.click("#themeToggle");
    assert.equal(await knobX(), 20);
    await page.click("#themeToggle");
    assert.equal(await knobX(), 2);
    page.check();
  });

  test("after the switch is used the choice is stored and the system is no longer followed", async () => {
    const page = await openPage(env, { colorScheme: "dark" });
    await page.click("#themeToggle");
    assert.deepEqual(await themeView(page), LIGHT);
    assert.equal(await storedMode(page), "light");
    await setSystemScheme(page, "light");
    await setSystemScheme(page, "dark");
    assert.deepEqual(await themeView(page), LIGHT);
    await page.click("#themeToggle");
    assert.deepEqual(await themeView(page), DARK);
    assert.equal(await storedMode(page), "dark");

    await page.reload();
    assert.deepEqual(await themeView(page), DARK, "the stored choice holds after a reload");
    page.check();
  });
});

// Computed styles of a few rules that a browser may silently drop (relative colours, the
// hidden class against display rules), plus screenshots for people to look at.
describe("look", () => {
  const ACCENT = { light: "hsl(227 61% 59%)", dark: "hsl(227 72% 63%)" };

  for (const theme of ["light", "dark"]) {
    test(`${theme} theme, off and on, with screenshots`, async () => {
      const page = await openPage(env, { storedTheme: theme });
      fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
      const colours = await page.evaluate((accent) => {
        const probe = document.createElement("div");
        document.body.append(probe);
        const resolve = (value) => {
          probe.style.color = value;
          return getComputedStyle(probe).color;
        };
        const result = {
          bg: getComputedStyle(document.body).backgroundColor,
          tokenBg: resolve("var(--bg)"),
          accent: resolve(accent),
          tokenAccent: resolve("var(--accent)"),
          accentUp8: resolve(`hsl(from ${accent} h s calc(l + 8))`),
        };
        probe.remove();
        return result;
      }, ACCENT[theme]);
      assert.equal(colours.bg, colours.tokenBg);
      assert.equal(colours.tokenAccent, colours.accent, "the theme's own accent is in force");
      await finishTransitions(page);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${theme}-off.png`) });

      await page.answer("network_snapshot", { result: { ip: "203.0.113.77", pingMs: 42 } });
      await page.click("#powerBtn");
      await page.clock.runFor(450);
      await page.clock.runFor(5000);
      await finishTransitions(page);
      const on = await page.evaluate(() => {
        const power = getComputedStyle(document.getElementById("powerBtn"));
        const status = getComputedStyle(document.getElementById("statusLine"));
        return { border: power.borderTopColor, status: status.color };
      });
      assert.notEqual(colours.accentUp8, colours.accent);
      assert.equal(on.border, colours.accentUp8, "the on border is the accent 8 points lighter");
      assert.equal(on.status, colours.accent);
      await finishTransitions(page);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${theme}-on.png`) });

      await pressDevShortcut(page);
      await page.clock.runFor(500);
      await finishTransitions(page);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${theme}-developer-menu.png`) });
      // The drawer's buttons are written as large as its fields, in the page's font.
      const fonts = await page.evaluate(() =>
        ["closeAdminBtn", "keyRevealBtn", "loadBtn", "saveBtn", "roomId"].map((id) => {
          const style = getComputedStyle(document.getElementById(id));
          return [id, style.fontSize, style.fontFamily];
        }),
      );
      const body = await page.evaluate(() => [getComputedStyle(document.body).fontSize, getComputedStyle(document.body).fontFamily]);
      assert.deepEqual(fonts, fonts.map(([id]) => [id, ...body]));
      await page.keyboard.press("Escape");

      await page.answer("start_stack", { error: "tavrel.exe not found in the payload folder: C:\\Program Files\\Nimbra VPN\\payload\\tavrel" });
      await page.click("#powerBtn");
      await page.clock.runFor(450);
      await page.click("#powerBtn");
      const toast = await page.evaluate(() => {
        const title = document.querySelector(".toast-title").getBoundingClientRect();
        return document.getElementById("errorToast").contains(document.elementFromPoint(title.x + 5, title.y + 5));
      });
      assert.ok(toast, "the toast is shown on top");
      await finishTransitions(page);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${theme}-error.png`) });
      page.check();
    });
  }
});

// Windows' contrast themes replace the page's colours with a few system colours, and drop shadows:
// without rules of its own the power button looks the same off and on, and the switch's knob
// melts into its track. Chromium's forced-colours emulation shows what such a theme leaves.
describe("high contrast", () => {
  // What a person can tell apart: the button's fill and its symbol, the switch's track and knob.
  const look = (page) =>
    page.evaluate(() => {
      const colour = (el, pseudo, property) => getComputedStyle(el, pseudo)[property];
      const power = document.getElementById("powerBtn");
      const icon = power.querySelector(".power-icon");
      const toggle = document.getElementById("themeToggle");
      return {
        forced: matchMedia("(forced-colors: active)").matches,
        fill: colour(power, null, "backgroundColor"),
        border: colour(power, null, "borderTopColor"),
        ring: colour(icon, null, "borderRightColor"),
        bar: colour(icon, "::before", "backgroundColor"),
        checked: toggle.checked,
        track: colour(toggle, null, "backgroundColor"),
        knob: colour(toggle, "::before", "backgroundColor"),
      };
    });

  for (const scheme of ["light", "dark"]) {
    test(`${scheme} system contrast theme: on and off differ, and every symbol stands out`, async () => {
      const page = await openPage(env, { colorScheme: scheme });
      await page.emulateMedia({ forcedColors: "active" });
      await finishTransitions(page);
      const off = await look(page);
      assert.equal(off.forced, true);

      await page.click("#powerBtn");
      await page.clock.runFor(450);
      await page.click("#themeToggle");
      await finishTransitions(page);
      const on = await look(page);
      assert.equal(await page.evaluate(() => nimbraPage.state.phase), "on");

      assert.notEqual(on.fill, off.fill, "the power button's fill tells on from off");
      assert.notEqual(on.ring, off.ring, "so does its symbol");
      assert.notEqual(on.checked, off.checked, "the click turned the switch over");
      assert.notEqual(on.track, off.track, "the switch's track tells on from off");
      for (const [state, v] of [["before", off], ["after", on]]) {
        assert.notEqual(v.ring, v.fill, `${state}: the power symbol stands out from the button`);
        assert.equal(v.bar, v.ring, `${state}: the symbol's bar has the ring's colour`);
        assert.notEqual(v.border, "rgba(0, 0, 0, 0)", `${state}: the button has a visible edge`);
        assert.notEqual(v.knob, v.track, `${state}: the switch's knob stands out from its track`);
      }
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `forced-colors-${scheme}-on.png`) });
      page.check();
    });
  }
});
