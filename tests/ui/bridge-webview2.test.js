"use strict";
// The bridge's Windows transport, in Chromium: the real page with the real assets/bridge.js and a
// fake window.chrome.webview that answers as the WebView2 host does. The message shapes come
// from tests/support/bridge-messages.json, which the Windows stand-in runtime's tests use too.

const fs = require("node:fs");
const path = require("node:path");
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { useBrowser, waitFor } = require("./harness");

const env = useBrowser();
const BRIDGE = path.resolve(__dirname, "../../ui/assets/bridge.js");
const SHAPES = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../support/bridge-messages.json"), "utf8"));

// In the page before any script: a chrome.webview that records every message and answers it
// from a table, after a delay, or holds it for the test to answer.
function installFakeWebview({ answers, hold }) {
  const target = new EventTarget();
  const fake = { posted: [], held: [], answers, hold: hold || [] };
  fake.reply = (answer) => target.dispatchEvent(new MessageEvent("message", { data: answer }));
  fake.answerHeld = (name, answer) => {
    const index = fake.held.findIndex((m) => m.name === name);
    const [message] = fake.held.splice(index, 1);
    fake.reply(Object.assign({}, answer, { id: message.id }));
  };
  window.fakeWebview = fake;
  window.chrome = {
    webview: {
      addEventListener: (type, listener) => target.addEventListener(type, listener),
      removeEventListener: (type, listener) => target.removeEventListener(type, listener),
      postMessage(message) {
        // WebView2 clones the message into JSON; so does the fake.
        const copy = JSON.parse(JSON.stringify(message));
        fake.posted.push(copy);
        const key = copy.kind === "version" ? "version" : copy.name;
        if (fake.hold.includes(key)) return void fake.held.push(copy);
        const answer = fake.answers[key] || { error: "unknown command: " + key };
        setTimeout(() => fake.reply(Object.assign({}, answer, { id: copy.id })), 0);
      },
    },
  };
}

const ANSWERS = {
  version: { ok: "0.1.0" },
  load_profile: { ok: {} },
  stack_status: { ok: SHAPES.answers.ok.ok },
  network_snapshot: { ok: { ip: "203.0.113.9", pingMs: 12 } },
  stack_logs: { ok: [] },
};

async function openWithWebview(options = {}) {
  const context = await env.browser.newContext({ viewport: { width: 420, height: 760 } });
  env.contexts.push(context);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  // The real bridge in place of the fake one the other page tests use.
  await page.route("**/assets/bridge.js", (route) =>
    route.fulfill({ path: BRIDGE, contentType: "text/javascript; charset=utf-8" }),
  );
  await page.addInitScript(installFakeWebview, { answers: { ...ANSWERS, ...options.answers }, hold: options.hold });
  await page.goto(env.origin + "/index.html");
  page.problems = problems;
  return page;
}

function shapeOf(message) {
  return Object.fromEntries(Object.entries(message).map(([key, value]) => [key, typeof value]));
}

describe("the WebView2 transport", () => {
  test("the page starts through it: every call has its own id and the shared shape", async () => {
    const page = await openWithWebview();
    await waitFor(page, () => document.getElementById("versionBtn").textContent === "v0.1.0", undefined, "version");
    await waitFor(page, () => document.getElementById("ipValue").textContent === "203.0.113.9", undefined, "snapshot");
    const posted = await page.evaluate(() => fakeWebview.posted);
    const ids = posted.map((m) => m.id);
    assert.equal(new Set(ids).size, ids.length, "ids are unique");
    assert.ok(ids.every((id) => Number.isInteger(id) && id > 0));
    for (const message of posted) {
      const expected = message.kind === "version" ? SHAPES.requests.version : SHAPES.requests.invoke;
      assert.deepEqual(shapeOf(message), shapeOf(expected), JSON.stringify(message));
      if (message.kind === "invoke") assert.equal(typeof JSON.parse(message.args), "object");
    }
    const names = posted.filter((m) => m.kind === "invoke").map((m) => m.name);
    assert.deepEqual(names.slice(0, 3), ["load_profile", "stack_status", "network_snapshot"]);
    assert.deepEqual(page.problems, []);
  });

  test("concurrent calls get their own answers in any order; errors reject with the text", async () => {
    const page = await openWithWebview({ hold: ["start_stack", "stop_stack", "save_profile"] });
    await waitFor(page, () => document.getElementById("versionBtn").textContent === "v0.1.0", undefined, "start-up");
    const outcome = await page.evaluate(async () => {
      const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));
      const start = settle(nimbraBridge.invoke("start_stack", { config: { roomId: "r" } }));
      const stop = settle(nimbraBridge.invoke("stop_stack"));
      const save = settle(nimbraBridge.invoke("save_profile", { config: {} }));
      // Noise on the channel: no id, an id nobody waits for, not an object.
      fakeWebview.reply({ ok: "stray" });
      fakeWebview.reply({ id: 999999, ok: "stray" });
      fakeWebview.reply("text");
      fakeWebview.answerHeld("save_profile", { error: "cannot write profile: disk full" });
      fakeWebview.answerHeld("stop_stack", { ok: { running: false, tavrelPid: null, tun2socksPid: null } });
      fakeWebview.answerHeld("start_stack", { ok: { running: true, tavrelPid: 7, tun2socksPid: null } });
      const startMessage = fakeWebview.posted.find((m) => m.name === "start_stack");
      return { start: await start, stop: await stop, save: await save, startArgs: JSON.parse(startMessage.args) };
    });
    assert.deepEqual(outcome.start, { ok: { running: true, tavrelPid: 7, tun2socksPid: null } });
    assert.deepEqual(outcome.stop, { ok: { running: false, tavrelPid: null, tun2socksPid: null } });
    assert.deepEqual(outcome.save, { error: "cannot write profile: disk full" });
    assert.deepEqual(outcome.startArgs, { config: { roomId: "r" } });
    assert.deepEqual(page.problems, []);
  });

  test("the host's refusal reaches each caller as its text", async () => {
    const refusal = "command call refused: not from the application's page";
    const page = await openWithWebview({ answers: { stack_logs: { error: refusal } } });
    await waitFor(page, () => document.getElementById("versionBtn").textContent === "v0.1.0", undefined, "start-up");
    const outcome = await page.evaluate(async () => {
      const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));
      return Promise.all([settle(nimbraBridge.invoke("stack_logs")), settle(nimbraBridge.invoke("stack_logs"))]);
    });
    assert.deepEqual(outcome, [{ error: refusal }, { error: refusal }]);
  });

  test("a postMessage that throws rejects the call instead of leaving it waiting", async () => {
    const page = await openWithWebview();
    await waitFor(page, () => document.getElementById("versionBtn").textContent === "v0.1.0", undefined, "start-up");
    const outcome = await page.evaluate(async () => {
      window.chrome.webview.postMessage = () => {
        throw new Error("channel closed");
      };
      return nimbraBridge.invoke("stack_status").then((ok) => ({ ok }), (error) => ({ error }));
    });
    assert.deepEqual(outcome, { error: "channel closed" });
  });
});
