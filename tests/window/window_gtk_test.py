#!/usr/bin/env python3
"""The Linux program in a real X server (Xvfb) under a real window manager (openbox): the window's
title and fixed size, the page from the embedded scheme, the command bridge and its errors, the
link opener, a screenshot for people, the exit through a real close request, and a second start that
hands over to the first."""
import argparse
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from x_session import (LOCAL_ECHO_ADDRESS, TITLE, Display, LocalProbes, find_window, geometry, page_result,
                       private_folders, read, run, wait_for)

ARGS = None

# Runs in the page as the body of an async function (the program's test hook).
PAGE_SCRIPT = r"""
const bridge = window.nimbraBridge;
const out = { href: location.href, hasBridge: typeof bridge === "object" };
out.version = await bridge.appVersion();
// The start-up snapshot, from the local stand-ins the test pointed the program at.
for (let i = 0; i < 150 && document.getElementById("ipValue").textContent !== IP; ++i)
  await new Promise(resolve => setTimeout(resolve, 200));
out.ip = document.getElementById("ipValue").textContent;
out.status = await bridge.invoke("stack_status", {});
out.logs = await bridge.invoke("stack_logs");
async function rejection(name, args) {
  try { return { resolved: await bridge.invoke(name, args) }; }
  catch (reason) { return { type: typeof reason, reason: reason }; }
}
out.errors = {};
for (const [key, name, args] of CASES) out.errors[key] = await rejection(name, args);
// The window serves the page with its policy: a script put into the page does not run.
out.policy = await new Promise((resolve) => {
  const done = (directive) => resolve({ directive, ran: window.__injectedRan === true });
  document.addEventListener("securitypolicyviolation", (e) => done(e.effectiveDirective), { once: true });
  setTimeout(() => done(null), 10000);  // only when nothing was refused
  const script = document.createElement("script");
  script.textContent = "window.__injectedRan = true;";
  document.body.append(script);
});
localStorage.setItem("nimbra-window-test", "kept");
out.localStorage = localStorage.getItem("nimbra-window-test");
// A link to an outside address: must open in the system's browser, never in the window.
const link = document.createElement("a");
link.href = LINK;
document.body.appendChild(link);
link.click();
// The test saves a profile with this room once the system's browser got the link; had the window
// followed the link instead, this page and its script would be gone by then.
for (let i = 0; i < 600 && (await bridge.invoke("load_profile", {})).roomId !== LINK_SEEN; ++i)
  await new Promise(resolve => setTimeout(resolve, 100));
out.hrefAfterLink = location.href;
return out;
"""

# key, command, arguments; each must be rejected with the core's own text.
ERROR_CASES = [
    ("unknown", "no_such_command", {}),
    ("notObject", "stack_status", [1, 2]),
    ("badConfig", "save_profile", {"config": {"socksPort": 70000}}),
    ("missingConfig", "start_stack", {}),
    ("workerFailure", "start_stack", {"config": {"roomId": "   "}}),
]
# An outside address that needs no name lookup (WebKit may look a link up as it follows it).
LINK = "https://127.0.0.1/nimbra-link"
# The room of the profile the test saves once the system's browser was asked to open LINK.
LINK_SEEN = "link-seen-by-the-browser"


class WindowOnLinux(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="nimbra-window-")
        cls.display = cls.proc = cls.probes = None
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.display = Display()
        env = dict(cls.display.env)
        private_folders(env, cls.tmp)
        # The system's browser is a script that writes down what it was asked to open.
        cls.opened = os.path.join(cls.tmp, "opened.txt")
        browser = os.path.join(cls.tmp, "browser.sh")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % cls.opened)
        os.chmod(browser, 0o755)
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "nimbra-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % browser)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=nimbra-test-browser.desktop\n"
                    "x-scheme-handler/http=nimbra-test-browser.desktop\n")
        script = os.path.join(cls.tmp, "page-test.js")
        with open(script, "w") as f:
            f.write("const CASES = %s;\nconst LINK = %s;\nconst LINK_SEEN = %s;\nconst IP = %s;\n%s" % (
                json.dumps(ERROR_CASES), json.dumps(LINK), json.dumps(LINK_SEEN), json.dumps(LOCAL_ECHO_ADDRESS),
                PAGE_SCRIPT))
        env["NIMBRA_TEST_EVAL"] = script
        cls.probes = LocalProbes(env, cls.tmp)
        cls.env = env

        cls.stdout_path = os.path.join(cls.tmp, "stdout.txt")
        cls.stderr_path = os.path.join(cls.tmp, "stderr.txt")
        with open(cls.stdout_path, "w") as out, open(cls.stderr_path, "w") as err:
            cls.proc = subprocess.Popen([ARGS.program], env=env, stdout=out, stderr=err)
        cls.window = wait_for(cls.find_window, "the window")
        wait_for(lambda: cls.browser_opened() or cls.page_result(), "the system browser", timeout=120)
        saved = cls.core_answer("save_profile", {"config": {"roomId": LINK_SEEN}})
        if "ok" not in saved:
            raise AssertionError("cannot save the profile: %r" % saved)
        cls.result = wait_for(cls.page_result, "the page's test script", timeout=120)

    @classmethod
    def tearDownClass(cls):
        if cls.proc and cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        if cls.display:
            cls.display.close()
        if cls.probes:
            cls.probes.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def find_window(cls):
        return find_window(cls.env)

    @classmethod
    def page_result(cls):
        return page_result(cls.stdout_path, cls.proc, cls.stderr_path)

    @classmethod
    def browser_opened(cls):
        """The addresses the system's browser was asked to open so far."""
        try:
            return read(cls.opened).split()
        except FileNotFoundError:
            return []

    @classmethod
    def core_answer(cls, name, args):
        """What the core answers for the same call without the window (the headless runner)."""
        line = "%s %s\n" % (name, json.dumps(args))
        out = subprocess.run([ARGS.invoke], input=line, capture_output=True, text=True, timeout=60,
                             env=cls.env).stdout
        return json.loads(out.splitlines()[0])

    # --- in order: the window is inspected before it is closed ---

    def test_1_window_title_size_and_place(self):
        self.assertEqual(run(["xdotool", "getwindowname", self.window], self.env).stdout.strip(), TITLE)
        g = geometry(self.env, self.window)
        self.assertEqual((g["width"], g["height"]), (420, 760))
        # Centred on the 1280 x 1024 screen, give or take the frame the window manager adds.
        self.assertLess(abs(g["x"] + g["width"] / 2 - 640), 40, g)
        self.assertLess(abs(g["y"] + g["height"] / 2 - 512), 60, g)
        hints = run(["xprop", "-id", self.window, "WM_NORMAL_HINTS"], self.env).stdout
        self.assertIn("minimum size: 420 by 760", hints)
        self.assertIn("maximum size: 420 by 760", hints)

    def test_2_resize_requests_leave_the_size(self):
        run(["xdotool", "windowsize", self.window, "800", "900"], self.env)
        run(["wmctrl", "-i", "-r", self.window, "-b", "add,maximized_vert,maximized_horz"], self.env)
        # The window manager handles requests in order: once a later one shows, it has dealt with both.
        run(["wmctrl", "-i", "-r", self.window, "-b", "add,above"], self.env)
        wait_for(lambda: "_NET_WM_STATE_ABOVE" in run(["xprop", "-id", self.window, "_NET_WM_STATE"], self.env).stdout,
                 "the window manager to handle the requests")
        run(["wmctrl", "-i", "-r", self.window, "-b", "remove,above"], self.env)
        g = geometry(self.env, self.window)
        self.assertEqual((g["width"], g["height"]), (420, 760))

    def test_3_page_from_the_embedded_scheme_and_version(self):
        self.assertEqual(self.result["href"], "nimbra://app/index.html")
        self.assertTrue(self.result["hasBridge"])
        self.assertEqual(self.result["version"], "0.1.0")
        self.assertEqual(self.result["localStorage"], "kept")

    def test_3b_page_policy_refuses_an_injected_script(self):
        self.assertEqual(self.result["policy"], {"directive": "script-src-elem", "ran": False})

    def test_4_bridge_round_trip(self):
        self.assertEqual(self.result["status"], {"running": False, "tavrelPid": None, "tun2socksPid": None, "reconnecting": False})
        self.assertEqual(self.result["logs"], [])

    def test_4b_snapshot_comes_from_the_local_stand_ins(self):
        self.assertEqual(self.result["ip"], LOCAL_ECHO_ADDRESS)
        self.assertIn("/v4", self.probes.requested_paths())

    def test_5_bridge_rejects_with_the_core_text(self):
        for key, name, args in ERROR_CASES:
            with self.subTest(key):
                got = self.result["errors"][key]
                self.assertEqual(got.get("type"), "string", got)
                self.assertTrue(got["reason"], got)
                if key != "notObject":  # the runner cannot send a non-object
                    self.assertEqual(got["reason"], self.core_answer(name, args).get("error"))
        self.assertIn("no_such_command", self.result["errors"]["unknown"]["reason"])
        self.assertIn("socksPort", self.result["errors"]["badConfig"]["reason"])

    def test_6_outside_link_opens_in_the_browser_not_the_window(self):
        self.assertEqual(self.result["hrefAfterLink"], "nimbra://app/index.html")
        self.assertIn(LINK, self.browser_opened())

    def test_7_screenshot(self):
        run(["import", "-window", self.window, ARGS.screenshot], self.env)
        self.assertGreater(os.path.getsize(ARGS.screenshot), 0)

    def test_8_close_request_ends_the_program(self):
        run(["wmctrl", "-i", "-c", self.window], self.env)
        code = self.proc.wait(60)
        self.assertEqual(code, 0, read(self.stderr_path))
        self.assertIsNone(self.find_window())
        self.assertNotIn("exit:", read(self.stderr_path))


class FailedStart(unittest.TestCase):
    def test_no_display_is_a_fatal_message_and_no_window(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        proc = subprocess.run([ARGS.program], env=env, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("cannot build the application", proc.stderr)


class SecondStart(unittest.TestCase):
    def test_a_second_start_in_the_session_ends_before_it_builds_anything(self):
        # This test holds the session's window lock as a first program would. Without a display
        # the second start would fail to build its window; it ends with 0 before it tries, but
        # only after it looked for routes a crashed run left (which makes the account's folder).
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "state", "com.orvane.tavrelclient")
            os.makedirs(root, mode=0o700)
            os.chmod(os.path.join(tmp, "state"), 0o700)
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env["XDG_STATE_HOME"] = os.path.join(tmp, "state")
            with open(os.path.join(root, "window.lock"), "w") as held:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                proc = subprocess.run([ARGS.program], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertNotIn("cannot build the application", proc.stderr)
            self.assertTrue(os.path.isdir(os.path.join(root, "runtime")),
                            "the second start ended before it looked for leftover routes")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--screenshot", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
