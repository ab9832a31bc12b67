#!/usr/bin/env python3
"""The whole program in a real window on a simulated Windows network: the power button clicked with
the real mouse starts the Wintun stack and carries a request through the SOCKS endpoint, whose bytes
the download figure shows (the simulated tunnel adapter is this machine's loopback), a second
click gives every route back, a third one at once starts it again on the same port (the first run's
connections still in TIME_WAIT there) and traffic flows again, the developer drawer opens on its
shortcut and shows the journal, and closing the window with a running stack ends both outside
programs and restores the routes."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from x_session import (Display, LocalHttpServer, LocalProbes, find_window, free_port, page_result, private_folders, read,
                       run, stand_ins_holding, wait_for)

ARGS = None
PROBE_BODY = "behind the tunnel 4711"
BULK_BYTES = 4 * 1024 * 1024  # fetched through the tunnel for the speed figures

# Shared by the page scripts: waiting in the page and reporting to the test through the test hook's
# report channel (the page's policy refuses every fetch, so the page cannot post to a server).
PAGE_HELPERS = r"""
const $ = (id) => document.getElementById(id);
const bridge = window.nimbraBridge;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(what, check) {
  const deadline = Date.now() + 150000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error("timed out waiting for " + what + "; status line: " + $("statusLine").textContent +
                      "; toast: " + $("toastMessage").textContent);
    }
    await sleep(200);
  }
}
function report(event, data) {
  return window.webkit.messageHandlers.nimbraTestReport.postMessage(JSON.stringify({ event, data }));
}
const status = () => bridge.invoke("stack_status", {});
"""

# The user's path: the test clicks and types; the page only watches and reports what it shows.
USER_PATH_SCRIPT = r"""
await until("the page's start-up with the saved profile",
            () => $("versionBtn").textContent === "v0.1.0" && $("socksPort").value === String(SOCKS_PORT));
const box = $("powerBtn").getBoundingClientRect();
await report("ready", { x: box.left + box.width / 2, y: box.top + box.height / 2, ratio: window.devicePixelRatio });
await until("the connected status", async () => {
  if (!$("errorToast").classList.contains("hidden")) throw new Error("the start failed: " + $("toastMessage").textContent);
  return $("statusLine").textContent === "ПОДКЛЮЧЕНО" && (await status()).running;
});
// Connected, the figures show (after their fade-in).
await until("the speed figures", () => getComputedStyle($("metricsBox")).opacity === "1");
const moved = $("powerBtn").getBoundingClientRect();  // the figures' row pushes the button up
// A figure shows for one sample only, and a busy machine can hold this script back longer than
// that: every download figure the page writes is noted as it is written.
const downloadFigures = [];
new MutationObserver(() => downloadFigures.push($("dlSpeed").textContent))
  .observe($("dlSpeed"), { childList: true, characterData: true, subtree: true });
const before = await bridge.invoke("stack_traffic", {});
await report("connected", { status: await status(), x: moved.left + moved.width / 2, y: moved.top + moved.height / 2, traffic: before });
// The test fetches BULK_BYTES through the SOCKS endpoint; once the adapter's counters hold them,
// the download figure of the sample that spans the fetch is above zero.
await until("the fetch in the adapter's counters", async () => {
  const now = await bridge.invoke("stack_traffic", {});
  return now && now.receivedBytes - before.receivedBytes >= BULK_BYTES;
});
const measured = await until("a measured download figure", () => downloadFigures.find((figure) => Number(figure) > 0));
await report("measured", { download: measured, upload: $("ulSpeed").textContent });
await until("the disconnected status", async () => $("statusLine").textContent === "ОТКЛЮЧЕНО" && !(await status()).running);
await until("the speed figures gone", () => getComputedStyle($("metricsBox")).opacity === "0");
const off = $("powerBtn").getBoundingClientRect();
await report("disconnected", { status: await status(), x: off.left + off.width / 2, y: off.top + off.height / 2 });
// On again at once: the engine's port still has the first run's connections in TIME_WAIT.
await until("the connected status again", async () => {
  if (!$("errorToast").classList.contains("hidden")) throw new Error("the second start failed: " + $("toastMessage").textContent);
  return $("statusLine").textContent === "ПОДКЛЮЧЕНО" && (await status()).running;
});
await until("the speed figures again", () => getComputedStyle($("metricsBox")).opacity === "1");
const again = $("powerBtn").getBoundingClientRect();
await report("reconnected", { status: await status(), x: again.left + again.width / 2, y: again.top + again.height / 2 });
await until("the disconnected status again", async () => $("statusLine").textContent === "ОТКЛЮЧЕНО" && !(await status()).running);
await report("disconnected again", { status: await status() });
await until("the developer drawer with the journal",
            () => !$("adminDrawer").classList.contains("hidden") && $("logBox").textContent.includes("[system]"));
return { log: $("logBox").textContent, toastHidden: $("errorToast").classList.contains("hidden") };
"""

START_SCRIPT = r"""
return { started: await bridge.invoke("start_stack", { config: { socksPort: SOCKS_PORT } }) };
"""

# Sends the start and ends at once: the answer comes after the window is gone.
SEND_START_SCRIPT = r"""
bridge.invoke("start_stack", { config: { socksPort: SOCKS_PORT } });
return { sent: true };
"""


def page_server():
    """The page behind the tunnel: /bulk for the speed figures, anything else the probe's body."""
    return LocalHttpServer(lambda path: b"x" * BULK_BYTES if path == "/bulk" else PROBE_BODY.encode(),
                           headers=[("Access-Control-Allow-Origin", "*")])


def pid_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")  # ended, not yet reaped
    except FileNotFoundError:
        return True


class Session:
    """One run of the program: its own display, folders, simulated network and stand-ins on PATH.
    Every process started here is ended in close(), including stand-ins the program left behind."""

    def __init__(self, page_script, socks_port, profile=None, env_extra=None):
        self.tmp = tempfile.mkdtemp(prefix="nimbra-e2e-")
        self.display = self.proc = self.server = self.probes = None
        self.child_pids = []
        self.reports_taken = 0
        try:
            self.server = page_server()
            self.display = Display()
            env = dict(self.display.env)
            private_folders(env, self.tmp)
            env["PATH"] = os.path.abspath(ARGS.fakes) + os.pathsep + env.get("PATH", "")
            env["NIMBRA_SIMNET"] = os.path.join(self.tmp, "simnet.json")
            env.update(env_extra or {})
            run([os.path.join(ARGS.fakes, "simnet-init"), env["NIMBRA_SIMNET"]], env)
            self.probes = LocalProbes(env, self.tmp)
            self.env = env
            self.routes_before = self.routes()  # before the page script can start anything
            if profile is not None:
                # Saved through the headless runner with the same folders: the page loads it at start.
                saved = subprocess.run([ARGS.invoke], input="save_profile %s\n" % json.dumps({"config": profile}),
                                       env=env, capture_output=True, text=True, timeout=60).stdout
                if "error" in json.loads(saved.splitlines()[0]):
                    raise AssertionError("cannot save the profile: " + saved)
            script = os.path.join(self.tmp, "page-script.js")
            with open(script, "w") as f:
                f.write("const SOCKS_PORT = %d;\nconst BULK_BYTES = %d;\n%s%s" % (
                    socks_port, BULK_BYTES, PAGE_HELPERS, page_script))
            env["NIMBRA_TEST_EVAL"] = script
            self.env = env
            self.stdout_path = os.path.join(self.tmp, "stdout.txt")
            self.stderr_path = os.path.join(self.tmp, "stderr.txt")
            with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
                self.proc = subprocess.Popen([ARGS.program], env=env, stdout=out, stderr=err)
            self.window = wait_for(lambda: find_window(env), "the window")
        except BaseException:
            self.close()
            raise

    def network(self):
        with open(self.env["NIMBRA_SIMNET"]) as f:
            return json.load(f)

    def routes(self):
        return sorted(self.network()["routes"], key=lambda r: json.dumps(r, sort_keys=True))

    def result(self, timeout=180):
        return wait_for(lambda: page_result(self.stdout_path, self.proc, self.stderr_path),
                        "the page script's result", timeout=timeout)

    def next_report(self, event, timeout=180):
        """The page's next report, which must be event; fails when the page script cannot send it."""
        got = wait_for(lambda: self.page_still_running() or self.poll_report(), "the report '%s' from the page" % event,
                       timeout)
        if got["event"] != event:
            raise AssertionError("expected the report '%s', got %r" % (event, got))
        return got["data"]

    def poll_report(self):
        """The first report not taken yet, from the program's output, or None."""
        with open(self.stdout_path) as f:
            # Whole lines only: the program may be halfway through writing the last one.
            reports = [line.split(" ", 1)[1] for line in f
                       if line.startswith("NIMBRA-TEST-REPORT ") and line.endswith("\n")]
        if len(reports) <= self.reports_taken:
            return None
        self.reports_taken += 1
        return json.loads(reports[self.reports_taken - 1])

    def page_still_running(self):
        """Raises once the page script failed, ended or lost its program; a report is due first."""
        result = page_result(self.stdout_path, self.proc, self.stderr_path)
        if result is not None:
            raise AssertionError("the page script ended early: %r" % result)
        return None

    def note_children(self, status):
        self.child_pids += [pid for pid in (status.get("tavrelPid"), status.get("tun2socksPid")) if pid]

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in self.child_pids:
            if not pid_gone(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.display:
            self.display.close()
        if self.server:
            self.server.close()
        if self.probes:
            self.probes.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class EndToEnd(unittest.TestCase):
    def session(self, script, **kwargs):
        s = Session(script, **kwargs)
        self.addCleanup(s.close)
        return s

    def diagnostics(self, s):
        return "stdout:\n%s\nstderr:\n%s" % (read(s.stdout_path), read(s.stderr_path))

    def fetch_probe(self, s, port):
        """The probe page, fetched through the SOCKS endpoint on port."""
        fetched = subprocess.run(["curl", "-sS", "--max-time", "60", "--socks5-hostname", "127.0.0.1:%d" % port,
                                  "http://127.0.0.1:%d/probe" % s.server.port],
                                 capture_output=True, text=True, timeout=90)
        self.assertEqual(fetched.returncode, 0, fetched.stderr)
        self.assertEqual(fetched.stdout, PROBE_BODY)

    def test_power_button_tunnel_and_developer_drawer(self):
        port = free_port()
        s = self.session(USER_PATH_SCRIPT, socks_port=port, profile={"socksPort": port})
        before = s.routes_before
        ready = s.next_report("ready")
        self.assertEqual(ready["ratio"], 1)
        x, y = str(int(ready["x"])), str(int(ready["y"]))

        # A real click: the pointer moves over the button and presses.
        run(["xdotool", "mousemove", "--window", s.window, x, y, "click", "1"], s.env)
        report = s.next_report("connected")
        connected = report["status"]
        s.note_children(connected)
        self.assertTrue(connected["running"])
        self.assertIsInstance(connected["tavrelPid"], int)
        self.assertIsInstance(connected["tun2socksPid"], int)
        self.assertNotEqual(s.routes(), before, "the Wintun start changed no route")
        # The page's snapshot went to the local echo service, not to the public ones.
        wait_for(lambda: "/v4" in s.probes.requested_paths(), "the snapshot's request to the local echo service")

        self.fetch_probe(s, port)

        # The speed figures are the adapter's real traffic: a known amount through the tunnel shows.
        self.assertEqual(sorted(report["traffic"] or {}), ["receivedBytes", "sentBytes"], report)
        bulk = subprocess.run(["curl", "-sS", "--max-time", "60", "--socks5-hostname", "127.0.0.1:%d" % port,
                               "-o", os.devnull, "-w", "%{size_download}", "http://127.0.0.1:%d/bulk" % s.server.port],
                              capture_output=True, text=True, timeout=90)
        self.assertEqual(bulk.returncode, 0, bulk.stderr)
        self.assertEqual(int(bulk.stdout), BULK_BYTES)
        # The page samples every 1.5 s on its own clock; traffic that keeps flowing until the
        # figure shows spans whole samples, however the page's ticks fall.
        flowing = threading.Event()
        flowing.set()

        def keep_fetching():
            while flowing.is_set():
                subprocess.run(["curl", "-sS", "--max-time", "30", "--socks5-hostname", "127.0.0.1:%d" % port,
                                "-o", os.devnull, "http://127.0.0.1:%d/bulk" % s.server.port],
                               capture_output=True, timeout=60)
                time.sleep(0.3)

        fetcher = threading.Thread(target=keep_fetching, daemon=True)
        fetcher.start()
        try:
            measured = s.next_report("measured")
        finally:
            flowing.clear()
            fetcher.join(timeout=60)
        self.assertGreater(float(measured["download"]), 0, measured)
        run(["import", "-window", s.window, ARGS.screenshot], s.env)
        self.assertGreater(os.path.getsize(ARGS.screenshot), 0)

        x, y = str(int(report["x"])), str(int(report["y"]))
        run(["xdotool", "mousemove", "--window", s.window, x, y, "click", "1"], s.env)
        off = s.next_report("disconnected")
        self.assertEqual(off["status"], {"running": False, "tavrelPid": None, "tun2socksPid": None, "reconnecting": False})
        self.assertEqual(s.routes(), before)
        for pid in s.child_pids:
            self.assertTrue(wait_for(lambda: pid_gone(pid), "child %d to end" % pid))

        # On again right away, as a user would: the engine's port must take a new listener while
        # the traffic above still holds it in TIME_WAIT; then traffic again, and off.
        run(["xdotool", "mousemove", "--window", s.window, str(int(off["x"])), str(int(off["y"])), "click", "1"], s.env)
        again = s.next_report("reconnected")
        s.note_children(again["status"])
        self.assertTrue(again["status"]["running"], again)
        self.assertNotEqual(again["status"]["tavrelPid"], connected["tavrelPid"])
        self.fetch_probe(s, port)
        run(["xdotool", "mousemove", "--window", s.window, str(int(again["x"])), str(int(again["y"])), "click", "1"], s.env)
        self.assertEqual(s.next_report("disconnected again")["status"],
                         {"running": False, "tavrelPid": None, "tun2socksPid": None, "reconnecting": False})
        self.assertEqual(s.routes(), before)

        run(["xdotool", "windowactivate", "--sync", s.window], s.env)
        run(["xdotool", "key", "--clearmodifiers", "ctrl+shift+alt+d"], s.env)
        result = s.result()
        lines = result["log"].splitlines()
        self.assertIn("[system] Stopped tun2socks (pid=%d)" % connected["tun2socksPid"], lines, result["log"])
        self.assertIn("[system] Stopped tavrel (pid=%d)" % connected["tavrelPid"], lines, result["log"])
        self.assertTrue(result["toastHidden"], result)

    def test_closing_the_window_stops_the_wintun_stack(self):
        port = free_port()
        s = self.session(START_SCRIPT, socks_port=port)
        before = s.routes_before
        started = s.result()["started"]
        s.note_children(started)
        self.assertTrue(started["running"], started)
        self.assertEqual(len(s.child_pids), 2, started)
        self.assertNotEqual(s.routes(), before, "the Wintun start changed no route")

        run(["wmctrl", "-i", "-c", s.window], s.env)
        code = s.proc.wait(180)
        self.assertEqual(code, 0, self.diagnostics(s))
        for pid in s.child_pids:
            self.assertTrue(pid_gone(pid), "stand-in %d outlived the program" % pid)
        self.assertEqual(s.routes(), before)


    def test_closing_the_window_during_a_start_waits_for_it_then_stops_everything(self):
        # The engine listens only once the test opens the gate, so the window closes while the
        # start is in its readiness wait, however slow this machine is.
        port = free_port()
        gate = os.path.join(tempfile.mkdtemp(prefix="nimbra-gate-"), "gate")
        self.addCleanup(shutil.rmtree, os.path.dirname(gate), True)
        s = self.session(SEND_START_SCRIPT, socks_port=port, env_extra={"NIMBRA_FAKE_ENGINE_LISTEN_AFTER": gate})
        before = s.routes_before
        self.assertEqual(s.result(), {"sent": True})
        engine = int(wait_for(lambda: read_if_whole(gate + ".waiting"), "the engine's wait for the gate"))
        s.child_pids.append(engine)

        run(["wmctrl", "-i", "-c", s.window], s.env)
        wait_for(lambda: find_window(s.env) is None, "the window to go")
        self.assertIsNone(s.proc.poll(), "the program ended before its start did: " + self.diagnostics(s))
        self.assertFalse(pid_gone(engine), "the engine was stopped before its start ended")
        with open(gate, "w"):
            pass

        code = s.proc.wait(180)
        self.assertEqual(code, 0, self.diagnostics(s))
        # The start ran to its end: it configured the tunnel's routes. The exit hook then gave
        # them back once and stopped every stand-in the start had begun.
        kinds = [entry["kind"] for entry in s.network()["script_log"]]
        self.assertIn("interface_config", kinds)
        self.assertIn("bypass_add", kinds)
        self.assertEqual(kinds.count("interface_cleanup"), 1, kinds)
        self.assertEqual(kinds.count("bypass_remove"), kinds.count("bypass_add"), kinds)
        self.assertTrue(pid_gone(engine), "the engine outlived the program")
        self.assertEqual(stand_ins_holding(s.env["NIMBRA_SIMNET"]), [], "stand-ins outlived the program")
        self.assertEqual(s.routes(), before)
        self.assertNotIn("tavrel", [adapter["name"] for adapter in s.network()["adapters"]])


def read_if_whole(path):
    """The text of a file another process writes, once its line is complete; None before."""
    try:
        text = read(path)
    except FileNotFoundError:
        return None
    return text.strip() if text.endswith("\n") else None


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--screenshot", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
