"use strict";

// The speed figures are measured: every 1500 ms while running the page samples the tunnel
// adapter's byte counters (stack_traffic) and shows the change since the last sample in Mbit/s.
// The clock is the page's fake one, so two samples are exactly 1500 ms apart.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { useBrowser, openPage, finishTransitions } = require("./harness");

const env = useBrowser();

const counters = (receivedBytes, sentBytes) => ({ result: { receivedBytes, sentBytes } });
// Bytes that make the given Mbit/s over one 1500 ms period.
const perTick = (mbit) => (mbit * 1e6 * 1.5) / 8;

async function figures(page) {
  return [await page.text("#dlSpeed"), await page.text("#ulSpeed")];
}

async function connect(page) {
  await page.click("#powerBtn");
  await page.clock.runFor(450);
  assert.equal(await page.evaluate(() => nimbraPage.state.phase), "on");
}

async function disconnect(page) {
  await page.click("#powerBtn");
  await page.clock.runFor(450);
  assert.equal(await page.evaluate(() => nimbraPage.state.phase), "off");
}

// One speed tick: each 1500 ms window holds exactly one tick of the 1500 ms timer.
const tick = (page) => page.clock.runFor(1500);

describe("speed figures", () => {
  test("follow the counters: the first sample after connecting only sets the baseline", async () => {
    const base = [5_000_000, 700_000];
    const page = await openPage(env, {
      answers: {
        stack_traffic: [
          counters(base[0], base[1]),
          counters(base[0] + perTick(10), base[1] + perTick(2)),
          counters(base[0] + perTick(10) + 1_000_000, base[1] + perTick(2) + 18_750),
          counters(base[0] + perTick(10) + 1_000_000, base[1] + perTick(2) + 18_750),
        ],
      },
    });
    await tick(page);
    assert.equal((await page.calls("stack_traffic")).length, 0, "no sample while off");

    await connect(page);
    await tick(page);
    assert.deepEqual(await figures(page), ["0.0", "0.0"], "the first sample is only the baseline");
    await tick(page);
    assert.deepEqual(await figures(page), ["10.0", "2.0"]);
    await tick(page);
    // 1 000 000 bytes in 1.5 s = 5.33 Mbit/s; 18 750 bytes = 0.1 Mbit/s
    assert.deepEqual(await figures(page), ["5.3", "0.1"]);
    await tick(page);
    assert.deepEqual(await figures(page), ["0.0", "0.0"], "no traffic, no speed");
    assert.equal((await page.calls("stack_traffic")).length, 4);
    assert.deepEqual((await page.calls("stack_traffic"))[0].args, {});
    page.check();
  });

  test("a counter going backwards starts a new baseline", async () => {
    const page = await openPage(env, {
      answers: {
        stack_traffic: [
          counters(8_000_000, 8_000_000),
          counters(8_000_000 + perTick(4), 8_000_000 + perTick(1)),
          // the adapter was made anew: its counters began again from zero
          counters(50_000, 9_000_000),
          counters(50_000 + perTick(3), 9_000_000 + perTick(0.5)),
          // only the sent counter goes back
          counters(50_000 + perTick(6), 1_000),
          counters(50_000 + perTick(7), 1_000 + perTick(0.2)),
        ],
      },
    });
    await connect(page);
    await tick(page);
    await tick(page);
    assert.deepEqual(await figures(page), ["4.0", "1.0"]);
    await tick(page);
    assert.deepEqual(await figures(page), ["4.0", "1.0"], "a reset sample shows nothing new");
    await tick(page);
    assert.deepEqual(await figures(page), ["3.0", "0.5"], "measured from the new baseline");
    await tick(page);
    assert.deepEqual(await figures(page), ["3.0", "0.5"]);
    await tick(page);
    assert.deepEqual(await figures(page), ["1.0", "0.2"]);
    page.check();
  });

  test("nothing to measure or a failed sample shows a dash in both, without a toast", async () => {
    const page = await openPage(env, {
      answers: {
        stack_traffic: [
          counters(1_000, 1_000),
          counters(1_000 + perTick(8), 1_000 + perTick(4)),
          { result: null },
          counters(2_000_000, 2_000_000),
          counters(2_000_000 + perTick(6), 2_000_000 + perTick(3)),
          { error: "cannot read traffic counters: interface 41: The system cannot find the file specified. (os error 2)" },
          { result: { receivedBytes: "12", sentBytes: 4 } },
          counters(9_000_000, 9_000_000),
          counters(9_000_000 + perTick(1.5), 9_000_000 + perTick(0.5)),
        ],
      },
    });
    await connect(page);
    await tick(page);
    await tick(page);
    assert.deepEqual(await figures(page), ["8.0", "4.0"]);

    await tick(page);
    assert.deepEqual(await figures(page), ["—", "—"], "null: no Wintun stack to measure");
    await tick(page);
    assert.deepEqual(await figures(page), ["—", "—"], "the sample after a dash is a new baseline");
    await tick(page);
    assert.deepEqual(await figures(page), ["6.0", "3.0"]);

    await tick(page);
    assert.deepEqual(await figures(page), ["—", "—"], "a failed call");
    await tick(page);
    assert.deepEqual(await figures(page), ["—", "—"], "an answer without two counters");
    await tick(page);
    await tick(page);
    assert.deepEqual(await figures(page), ["1.5", "0.5"]);

    assert.ok(await page.locator("#errorToast").evaluate((el) => el.classList.contains("hidden")), "no toast");
    assert.equal(await page.evaluate(() => nimbraPage.state.lastError), "");
    assert.equal(await page.evaluate(() => nimbraPage.state.phase), "on", "the phase is not touched");
    page.check();
  });

  test("off sets 0.0, drops the baseline and ignores a sample still on its way", async () => {
    const page = await openPage(env, {
      answers: { stack_traffic: [counters(1_000_000, 1_000_000), counters(1_000_000 + perTick(20), 1_000_000 + perTick(5))] },
    });
    await connect(page);
    await tick(page);
    await tick(page);
    assert.deepEqual(await figures(page), ["20.0", "5.0"]);

    // The next sample takes 1000 ms; the user disconnects while it is on its way.
    await page.answer("stack_traffic", [{ ...counters(1_000_000 + perTick(40), 1_000_000 + perTick(10)), delay: 1000 }]);
    await tick(page);
    assert.equal((await page.calls("stack_traffic")).length, 3);
    await disconnect(page);
    assert.deepEqual(await figures(page), ["0.0", "0.0"]);
    await page.clock.runFor(1000);
    assert.deepEqual(await figures(page), ["0.0", "0.0"], "the late sample is not shown");
    await page.clock.runFor(3000);
    assert.equal((await page.calls("stack_traffic")).length, 3, "no samples while off");

    // Reconnected: the counters went on while off, yet the first sample is only a baseline.
    await page.answer("stack_traffic", [
      counters(1_000_000 + perTick(90), 1_000_000 + perTick(30)),
      counters(1_000_000 + perTick(92.5), 1_000_000 + perTick(30.1)),
    ]);
    await connect(page);
    await tick(page);
    assert.deepEqual(await figures(page), ["0.0", "0.0"]);
    await tick(page);
    assert.deepEqual(await figures(page), ["2.5", "0.1"]);
    page.check();
  });

  test("a tick that finds a sample in flight is skipped, not queued", async () => {
    const page = await openPage(env, {
      answers: {
        stack_traffic: [{ ...counters(1_000, 1_000), delay: 2000 }, counters(1_000 + perTick(4), 1_000 + perTick(0.4))],
      },
    });
    await connect(page);
    await tick(page);
    await tick(page);
    assert.equal((await page.calls("stack_traffic")).length, 1, "the second tick found the first sample on its way");
    await tick(page);
    assert.equal((await page.calls("stack_traffic")).length, 2);
    // The baseline was taken when the slow answer arrived, 1000 ms before this sample.
    assert.deepEqual(await figures(page), ["6.0", "0.6"]);
    page.check();
  });

  // Loopback speeds reach four digits. Each figure with its unit is one line inside its card in
  // the 420 px window: every piece of the text on the same line, and none past the card's padding.
  test("four-digit figures stay on one line inside their cards", async () => {
    const page = await openPage(env, {
      answers: { stack_traffic: [counters(0, 0), counters(perTick(3006.8), perTick(9999.9))] },
    });
    await connect(page);
    await tick(page);
    await tick(page);
    await finishTransitions(page);
    assert.deepEqual(await figures(page), ["3006.8", "9999.9"]);
    const cards = await page.evaluate(() =>
      [...document.querySelectorAll(".metric")].map((card) => {
        const value = card.querySelector(".metric-value");
        const range = document.createRange();
        range.selectNodeContents(value);
        const pieces = [...range.getClientRects()].filter((r) => r.width > 0);
        const box = card.getBoundingClientRect();
        const style = getComputedStyle(card);
        return {
          text: value.textContent,
          // Pieces on one line overlap in height (figure and unit differ in size, not in line).
          lines: pieces.filter((r) => r.top >= pieces[0].bottom || r.bottom <= pieces[0].top).length + 1,
          right: Math.max(...pieces.map((r) => r.right)),
          limit: box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight),
        };
      }),
    );
    assert.deepEqual(cards.map((c) => c.text), ["3006.8 Мбит/с", "9999.9 Мбит/с"]);
    for (const card of cards) {
      assert.equal(card.lines, 1, `${card.text} wraps`);
      assert.ok(card.right <= card.limit + 0.5, `${card.text} runs past its card: ${card.right} > ${card.limit}`);
    }
    page.check();
  });
});
