"use strict";

// axe-core over the page in each state a user meets, in both themes: every text must be readable
// (WCAG AA contrast) and nothing else may break the rules axe checks.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { useBrowser, openPage, pressDevShortcut, finishTransitions, TEST_TOOLS } = require("./harness");

const env = useBrowser();

const FAILURE = "tavrel.exe not found in the payload folder: C:\\Program Files\\Nimbra VPN\\payload\\tavrel";

// Rules switched off, each with its reason.
const DISABLED_RULES = {
  // A best-practice rule, not a WCAG criterion: the page is one fixed app window whose elements
  // and texts are fixed (a power button, a status line, figures); it has no document outline to
  // head, and its name is the document's title.
  "page-has-heading-one": { enabled: false },
};

// Runs axe and, for every text whose contrast axe left undecided because something else overlaps
// it (the toast lies over the theme switch), measures it with axe's own colour rules against the
// backgrounds of the element and its ancestors, which is what lies behind the toast's text.
async function audit(page) {
  // From the page's own origin: the page's policy refuses inline scripts, added ones included.
  await page.addScriptTag({ url: env.origin + TEST_TOOLS.axe });
  return page.evaluate(async (rules) => {
    // axe waits on timers of its own; it gets the browser's, the page keeps its paused clock.
    const paused = { setTimeout: window.setTimeout, clearTimeout: window.clearTimeout };
    Object.assign(window, window.__realTimers);
    let r;
    try {
      r = await axe.run(document, { resultTypes: ["violations", "incomplete"], rules });
    } finally {
      Object.assign(window, paused);
    }
    const { Color, flattenColors, hasValidContrastRatio } = axe.commons.color;
    const colour = (text) => {
      const c = new Color();
      c.parseString(text);
      return c;
    };
    const behind = (el) => {
      const chain = [];
      for (let e = el; e; e = e.parentElement) chain.unshift(colour(getComputedStyle(e).backgroundColor));
      return chain.reduce((under, over) => flattenColors(over, under), new Color(255, 255, 255, 1));
    };
    const undecided = [];
    for (const rule of r.incomplete.filter((x) => x.id === "color-contrast")) {
      for (const node of rule.nodes) {
        const el = document.querySelector(node.target[0]);
        // The sun and moon of the theme switch are pictures, not text: axe says so and skips them.
        if (!/[\p{L}\p{N}]/u.test(el.textContent)) continue;
        const style = getComputedStyle(el);
        const check = hasValidContrastRatio(behind(el), colour(style.color), parseFloat(style.fontSize), parseFloat(style.fontWeight) >= 700);
        if (!check.isValid) undecided.push(`${node.target[0]}: ${check.contrastRatio.toFixed(2)}:1, needs ${check.expectedContrastRatio}:1`);
      }
    }
    const brief = (list) => list.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
    return { violations: brief(r.violations), undecided };
  }, DISABLED_RULES);
}

const STATES = {
  off: async () => {},
  connecting: async (page) => {
    await page.answer("start_stack", { result: { running: true, tavrelPid: 1, tun2socksPid: 2 }, delay: 5000 });
    await page.click("#powerBtn");
  },
  on: async (page) => {
    await page.click("#powerBtn");
    await page.clock.runFor(450);
  },
  "error toast": async (page) => {
    await page.answer("start_stack", { error: FAILURE });
    await page.click("#powerBtn");
  },
  "drawer open": async (page) => {
    await page.answer("stack_logs", { result: ["[system] preparing runtime", "[tavrel] listening on 127.0.0.1:8809"] });
    await pressDevShortcut(page);
  },
};

describe("accessibility", () => {
  for (const theme of ["light", "dark"]) {
    for (const [name, enter] of Object.entries(STATES)) {
      test(`${theme} theme, ${name}: no axe violations and every text readable`, async () => {
        const page = await openPage(env, { storedTheme: theme });
        await enter(page);
        await finishTransitions(page);
        const { violations, undecided } = await audit(page);
        assert.deepEqual(violations, [], "axe violations");
        assert.deepEqual(undecided, [], "texts below WCAG AA contrast");
        page.check();
      });
    }
  }
});
