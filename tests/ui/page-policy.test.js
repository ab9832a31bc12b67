"use strict";

// The page's Content-Security-Policy, as both window hosts send it: the page runs only the scripts
// and styles it was built with. Markup that reaches the DOM from a text can neither run a script
// of its own nor load one from elsewhere, and the page itself works with the policy in force.
const http = require("node:http");
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { useBrowser, openPage, pressDevShortcut, PAGE_POLICY } = require("./harness");

const env = useBrowser();

// A second local server: another origin that would serve a script if the page were let to load
// it. It counts what it is asked for, so a refusal is seen on both sides.
const remote = { asked: [] };
before(async () => {
  remote.server = http.createServer((req, res) => {
    remote.asked.push(req.url);
    res.writeHead(200, { "content-type": "text/javascript" }).end("window.__remoteRan = true;");
  });
  await new Promise((resolve) => remote.server.listen(0, "127.0.0.1", resolve));
  remote.origin = `http://127.0.0.1:${remote.server.address().port}`;
});
after(() => new Promise((resolve) => remote.server.close(resolve)));

// Waits until the page has reported as many refusals as expected (they are reported as events,
// after the refused action).
async function violationsAfter(page, count) {
  await page.waitForFunction((n) => window.__policyViolations.length >= n, count, { timeout: 10000 });
  return page.violations();
}

describe("content security policy", () => {
  test("the page comes with the hosts' policy and works under it: start, stop, toast, drawer", async () => {
    const page = await openPage(env, {
      answers: { start_stack: [{ result: { running: true, tavrelPid: 1, tun2socksPid: 2 } }, { error: "engine failed" }] },
    });
    assert.equal(page.served.headers()["content-security-policy"], PAGE_POLICY);
    for (const directive of ["script-src 'self'", "style-src 'self'", "object-src 'none'", "base-uri 'none'",
      "frame-ancestors 'none'", "default-src 'none'"]) {
      assert.ok(PAGE_POLICY.split(/\s*;\s*/).includes(directive), `the policy holds ${directive}`);
    }
    assert.doesNotMatch(PAGE_POLICY, /unsafe-|https?:|\*|data:|blob:/, "nothing inline, no eval, nothing remote");

    await page.click("#powerBtn");
    await page.clock.runFor(450);
    assert.equal(await page.text("#statusLine"), "ПОДКЛЮЧЕНО");
    await page.click("#powerBtn");
    await page.clock.runFor(450);
    await page.click("#powerBtn");
    await page.clock.runFor(450);
    assert.equal(await page.text("#toastMessage"), "engine failed");
    await pressDevShortcut(page);
    await page.clock.runFor(500);
    assert.equal(await page.evaluate(() => document.getElementById("adminDrawer").classList.contains("hidden")), false);
    // The stylesheet is in force (its rules, not the browser's defaults, lay out the button).
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("powerBtn")).borderRadius), "50%");
    assert.deepEqual(await page.violations(), []);
    page.check();
  });

  test("injected inline script, handler attributes and markup are refused", async () => {
    const page = await openPage(env);
    await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.body.append(script);
      // What a text rendered as markup would bring: a handler on an element that fails to load.
      document.getElementById("toastMessage").innerHTML = '<img src="x.png" onerror="window.__handlerRan = true">';
      const button = document.createElement("button");
      button.setAttribute("onclick", "window.__clickRan = true");
      document.body.append(button);
      button.click();
    });
    const seen = await violationsAfter(page, 4);
    const directives = seen.map((v) => v.directive).sort();
    assert.deepEqual(directives, ["img-src", "script-src-attr", "script-src-attr", "script-src-elem"], JSON.stringify(seen));
    assert.deepEqual(await page.evaluate(() => [window.__inlineRan, window.__handlerRan, window.__clickRan]),
      [undefined, undefined, undefined]);
  });

  test("a script from another origin is refused before it is asked for", async () => {
    const page = await openPage(env);
    const url = `${remote.origin}/remote.js`;
    await page.evaluate((src) => {
      const script = document.createElement("script");
      script.src = src;
      document.head.append(script);
    }, url);
    const [violation] = await violationsAfter(page, 1);
    assert.equal(violation.directive, "script-src-elem");
    assert.equal(violation.blocked, url);
    assert.equal(await page.evaluate(() => window.__remoteRan), undefined);
    assert.deepEqual(remote.asked, [], "the other origin was never asked");
  });

  test("a form sent to another origin is refused before it leaves", async () => {
    const page = await openPage(env);
    // Another port of 127.0.0.1 is another origin: even a page without the rule sends nothing
    // beyond this machine.
    const url = `${remote.origin}/collect`;
    await page.evaluate((action) => {
      const form = document.createElement("form");
      form.method = "post";
      form.action = action;
      const field = document.createElement("input");
      field.name = "keyHex";
      field.value = "secret";
      form.append(field);
      document.body.append(form);
      form.submit();
    }, url);
    const [violation] = await violationsAfter(page, 1);
    assert.equal(violation.directive, "form-action");
    assert.equal(violation.blocked, url);
    assert.deepEqual(remote.asked, [], "the other origin was never asked");
    assert.equal(new URL(page.url()).origin, env.origin, "the page stayed where it was");
  });

  test("eval and code in strings are refused", async () => {
    const page = await openPage(env);
    // Timers with a string compile it in the page when they fire: the policy decides there.
    await page.evaluate(() => window.__realTimers.setTimeout("window.__stringRan = true", 0));
    const [violation] = await violationsAfter(page, 1);
    assert.equal(violation.directive, "script-src");
    assert.equal(violation.blocked, "eval");
    assert.equal(await page.evaluate(() => window.__stringRan), undefined);
  });
});
