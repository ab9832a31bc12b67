#!/usr/bin/env python3
"""Takes the README's pictures from the real Linux window: the program of the `linux` build runs under
Xvfb and openbox with the stand-ins (engine, tun2socks, PowerShell, netstat on a simulated network,
local echo services for the public address), its test hook drives the page to each state, and the
X server's own picture of the window is written as a small PNG. Nothing leaves 127.0.0.0/8.

Usage: screenshots.py BUILD_DIR OUT_DIR (scripts/screenshots builds first and passes both)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
from x_session import (LOCAL_ECHO_ADDRESS, Display, LocalHttpServer, LocalProbes, find_window,  # noqa: E402
                       free_port, page_result, private_folders, read, run, wait_for)

# name, theme, state: each picture is one run of the program from a fresh start.
PICTURES = [
    ("light-off", "light", "off"),
    ("light-on", "light", "on"),
    ("dark-off", "dark", "off"),
    ("dark-on", "dark", "on"),
    ("developer-menu", "light", "menu"),
]

# Runs in the page (the test hook): brings it to STATE in THEME, waits until it is still, reports.
PAGE_SCRIPT = r"""
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(what, check) {
  const deadline = Date.now() + 120000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what + "; toast: " + $("toastMessage").textContent);
    await sleep(100);
  }
}
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
if (document.documentElement.dataset.theme !== THEME) $("themeToggle").click();
await until("the start-up snapshot and profile",
            () => $("ipValue").textContent === IP && $("pingValue").textContent !== "—" && $("socksPort").value === String(PORT));
if (STATE !== "off") {
  $("powerBtn").click();
  await until("the connected status", () => $("statusLine").textContent === "ПОДКЛЮЧЕНО");
  await until("the speed figures", () => getComputedStyle($("metricsBox")).opacity === "1");
}
if (STATE === "on") {
  // Samples of the loopback's real counters while the test pushes bytes through the tunnel.
  await until("a measured figure", () => Number($("dlSpeed").textContent) > 0 && Number($("ulSpeed").textContent) > 0);
}
if (STATE === "menu") {
  window.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyD", key: "d", ctrlKey: true, shiftKey: true, altKey: true, bubbles: true }));
  await until("the developer menu with the journal",
              () => !$("adminDrawer").classList.contains("hidden") && $("logBox").textContent.includes("[system]"));
}
document.activeElement && document.activeElement.blur();
await Promise.all(document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations !== Infinity)
                          .map((a) => a.finished));
await frame();
await frame();
await window.webkit.messageHandlers.nimbraTestReport.postMessage(JSON.stringify({ event: "ready" }));
return { ready: true };
"""


class Traffic:
    """Real bytes through the tunnel while the page is on, so the speed figures show measured ones:
    a local server's body fetched again and again through the SOCKS endpoint on port."""

    def __init__(self, port):
        body = b"x" * (4 * 1024 * 1024)
        self.server = LocalHttpServer(lambda path: body)
        self.flowing = threading.Event()
        self.flowing.set()
        url = "http://127.0.0.1:%d/bulk" % self.server.port

        def keep_fetching():
            while self.flowing.is_set():
                subprocess.run(["curl", "-s", "--max-time", "30", "--socks5-hostname", "127.0.0.1:%d" % port,
                                "-o", os.devnull, url], capture_output=True, timeout=60)
                time.sleep(0.3)  # also the wait while the tunnel is not up yet

        self.fetcher = threading.Thread(target=keep_fetching, daemon=True)
        self.fetcher.start()

    def close(self):
        self.flowing.clear()
        self.fetcher.join(timeout=60)
        self.server.close()


def take(display, build, name, theme, state, out_dir):
    tmp = tempfile.mkdtemp(prefix="nimbra-screenshot-")
    probes = proc = traffic = None
    try:
        env = dict(display.env)
        private_folders(env, tmp)
        fakes = os.path.join(build, "bin", "fakes")
        env["PATH"] = fakes + os.pathsep + env.get("PATH", "")
        env["NIMBRA_SIMNET"] = os.path.join(tmp, "simnet.json")
        run([os.path.join(fakes, "simnet-init"), env["NIMBRA_SIMNET"]], env)
        probes = LocalProbes(env, tmp)
        # The engine's SOCKS port: a free one, saved in the profile the page loads at start.
        port = free_port()
        saved = subprocess.run([os.path.join(build, "bin", "nimbra-invoke")], env=env, capture_output=True, text=True,
                               input="save_profile %s\n" % json.dumps({"config": {"socksPort": port}}), timeout=60)
        if "error" in json.loads(saved.stdout.splitlines()[0]):
            raise RuntimeError("cannot save the profile: " + saved.stdout)
        if state == "on":
            traffic = Traffic(port)
        script = os.path.join(tmp, "page.js")
        with open(script, "w") as f:
            f.write("const THEME = %s;\nconst STATE = %s;\nconst IP = %s;\nconst PORT = %d;\n%s" % (
                json.dumps(theme), json.dumps(state), json.dumps(LOCAL_ECHO_ADDRESS), port, PAGE_SCRIPT))
        env["NIMBRA_TEST_EVAL"] = script
        stdout_path = os.path.join(tmp, "stdout.txt")
        stderr_path = os.path.join(tmp, "stderr.txt")
        with open(stdout_path, "w") as out, open(stderr_path, "w") as err:
            proc = subprocess.Popen([os.path.join(build, "bin", "nimbra-vpn")], env=env, stdout=out, stderr=err)

        def ready():
            page_result(stdout_path, proc, stderr_path)  # raises if the page script failed
            return "NIMBRA-TEST-REPORT " in read(stdout_path)

        wait_for(ready, "the page in the state '%s'" % state, timeout=180)
        window = wait_for(lambda: find_window(env), "the window")
        raw = os.path.join(tmp, "window.png")
        run(["import", "-window", window, raw], env)
        # A palette of 96 colours, undithered, keeps the text's edges and makes the file a
        # fraction of the size.
        target = os.path.join(out_dir, name + ".png")
        run(["convert", raw, "-strip", "+dither", "-colors", "96", "-define", "png:compression-level=9",
             "PNG8:" + target], env)
        print("%s: %d bytes" % (target, os.path.getsize(target)))
        # Closed as a person would: a running stack stops and gives the simulated routes back.
        run(["wmctrl", "-i", "-c", window], env)
        proc.wait(60)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        if traffic:
            traffic.close()
        if probes:
            probes.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, out_dir = (os.path.abspath(a) for a in sys.argv[1:])
    os.makedirs(out_dir, exist_ok=True)
    display = Display()
    try:
        for name, theme, state in PICTURES:
            take(display, build, name, theme, state, out_dir)
    finally:
        display.close()


if __name__ == "__main__":
    main()
