// Shared fixture of the page tests: a local HTTP server over ui/, Debian's chromium driven by
// playwright-core, and a page opened with a fake bridge and a paused clock.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const assert = require("node:assert/strict");
const { before, after, afterEach } = require("node:test");
const { chromium } = require("playwright-core");

const UI_ROOT = path.resolve(__dirname, "../../ui");
const FAKE_BRIDGE = path.join(__dirname, "fake-bridge.js");
const LAUNCH_DEFAULTS =
  process.env.NIMBRA_LAUNCH_DEFAULTS_JS ||
  path.resolve(__dirname, "../../build/linux/generated/ui/assets/launch-defaults.js");
const SCREENSHOT_DIR = process.env.NIMBRA_UI_SCREENSHOT_DIR || path.join(__dirname, "screenshots");
const CHROMIUM = process.env.NIMBRA_CHROMIUM || "/usr/bin/chromium";
const START_TIME = Date.parse("2026-03-02T09:00:00Z");

// The page is served with the policy both window hosts send, from the one file they are built with.
const PAGE_POLICY = fs.readFileSync(path.resolve(__dirname, "../../config/content-security-policy.txt"), "utf8").trim();

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

// Scripts the tests add to the page, served beside it: the page's policy loads scripts from its
// own origin only.
const TEST_TOOLS = { axe: "/test-tools/axe.min.js" };
const TEST_TOOL_FILES = { [TEST_TOOLS.axe]: require.resolve("axe-core/axe.min.js") };

// The two files the program's shell adds to ui/ are replaced here: the generated launch
// defaults come from the build folder, the bridge is the in-page fake.
function resolveFile(urlPath) {
  if (Object.hasOwn(TEST_TOOL_FILES, urlPath)) return TEST_TOOL_FILES[urlPath];
  if (urlPath === "/assets/bridge.js") return FAKE_BRIDGE;
  if (urlPath === "/assets/launch-defaults.js") return LAUNCH_DEFAULTS;
  const file = path.resolve(UI_ROOT, "." + (urlPath === "/" ? "/index.html" : urlPath));
  return file.startsWith(UI_ROOT + path.sep) ? file : null;
}

async function startServer() {
  const server = http.createServer((req, res) => {
    // The browser's own favicon probe; the page itself asks for no icon.
    if (req.url === "/favicon.ico") return void res.writeHead(204).end();
    const file = resolveFile(decodeURIComponent(new URL(req.url, "http://x").pathname));
    fs.readFile(file || "", (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res
        .writeHead(200, {
          "content-type": TYPES[path.extname(file)] || "application/octet-stream",
          "content-security-policy": PAGE_POLICY,
        })
        .end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// The built-in room ID and key as written in config/launch-defaults.json, the one file the build
// takes them from: the page must show these, whatever the generated script says.
function readLaunchDefaults() {
  return JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../config/launch-defaults.json"), "utf8"));
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Every name fails without a lookup: the pages under test come from 127.0.0.1, and the
      // browser's own services would otherwise send DNS queries off the machine.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });
}

// One browser and one server per test file; every page gets a fresh context (own storage).
function useBrowser() {
  const env = { contexts: [] };
  afterEach(async () => {
    for (const context of env.contexts.splice(0)) await context.close();
  });
  before(async () => {
    assert.ok(fs.existsSync(LAUNCH_DEFAULTS), `generated launch defaults missing: ${LAUNCH_DEFAULTS}`);
    Object.assign(env, await startServer());
    env.browser = await launchBrowser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await new Promise((resolve) => env.server.close(resolve));
  });
  return env;
}

async function waitFor(page, fn, arg, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what || fn}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Opens the page with the clock paused at START_TIME; time moves only through page.clock.
// The page must have reached the end of start-up (its timers set) unless `waitStartUp` is false.
// Any script error, failed request or request leaving the local server fails the page's check().
async function openPage(env, options = {}) {
  const context = await env.browser.newContext({
    viewport: { width: 420, height: 760 },
    colorScheme: options.colorScheme || "light",
  });
  env.contexts.push(context);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (msg) => msg.type() === "error" && problems.push(`console error: ${msg.text()}`));
  page.on("request", (req) => !req.url().startsWith(env.origin) && problems.push(`outside request: ${req.url()}`));
  page.on("response", (res) => res.status() >= 400 && problems.push(`HTTP ${res.status()}: ${res.url()}`));

  await page.addInitScript(
    ({ plan, theme }) => {
      // The browser's own timers, kept before the page's clock is replaced, for tools such as
      // axe-core that must run while the page's time stands still.
      window.__realTimers = { setTimeout: window.setTimeout.bind(window), clearTimeout: window.clearTimeout.bind(window) };
      window.__bridgePlan = plan;
      // Everything the page's policy refused, from the first parsed byte on.
      window.__policyViolations = [];
      document.addEventListener(
        "securitypolicyviolation",
        (e) => window.__policyViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample }),
        true,
      );
      if (theme !== undefined) localStorage.setItem("nimbra-vpn.theme-mode", theme);
    },
    { plan: { answers: options.answers, version: options.version }, theme: options.storedTheme },
  );
  await page.clock.install({ time: START_TIME });
  await page.clock.pauseAt(START_TIME + 1000);
  const response = await page.goto(env.origin + "/index.html");
  if (options.waitStartUp !== false) await waitFor(page, () => nimbraPage.state.speedTimer !== 0, undefined, "start-up");

  page.served = response;  // the document's own response, headers included
  page.violations = () => page.evaluate(() => window.__policyViolations);
  // The browser reports whatever the page's policy refuses as a console error too.
  page.check = () => assert.deepEqual(problems, [], "the page ran cleanly");
  page.calls = (name) => page.evaluate((n) => fakeBridge.calls.filter((c) => c.name === n), name);
  page.answer = (name, planned) => page.evaluate(([n, s]) => (fakeBridge.answers[n] = s), [name, planned]);
  page.text = (selector) => page.locator(selector).textContent();
  page.classes = (selector) => page.locator(selector).evaluate((el) => [...el.classList].sort());
  return page;
}

// CSS transitions and one-off animations run on the browser's own clock, not the page's paused
// one; end them so that styles, hit tests and pictures show the final state.
function finishTransitions(page) {
  return page.evaluate(() => {
    for (const a of document.getAnimations()) {
      if (a.effect.getComputedTiming().iterations !== Infinity) a.finish();
    }
  });
}

async function pressDevShortcut(page, code = "KeyD", key = "d") {
  // Dispatched as a real key event with the given physical code and layout-dependent key.
  await page.evaluate(
    ([c, k]) =>
      window.dispatchEvent(
        new KeyboardEvent("keydown", { code: c, key: k, ctrlKey: true, shiftKey: true, altKey: true, bubbles: true, cancelable: true }),
      ),
    [code, key],
  );
}

module.exports = { PAGE_POLICY, TEST_TOOLS, useBrowser, openPage, waitFor, readLaunchDefaults, pressDevShortcut, finishTransitions, SCREENSHOT_DIR, START_TIME };
