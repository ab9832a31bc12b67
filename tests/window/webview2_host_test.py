#!/usr/bin/env python3
"""The Windows window's WebView2 host under Wine, with the stand-in runtime of tests/fakes/webview2
registered in the prefix the way the real runtime is. The real nimbra-vpn.exe runs; the stand-in
plays the page from a script: it loads the page through the program's resource handler, posts
bridge messages in the shape bridge.js sends (tests/support/bridge-messages.json), asks for
foreign navigations and new windows, fails its processes of every kind, minimises and moves the window,
and closes it. What the program answered and did is read back from the stand-in's record."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from x_session import stand_ins_holding

ARGS = None
ORIGIN = "https://app.nimbra.invalid/"
REFUSED = "command call refused: not from the application's page"
# The page's Content-Security-Policy, from the one file both window hosts are built with.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "config", "content-security-policy.txt")) as _f:
    PAGE_POLICY = _f.read().strip()
TEXT = {"html": "text/html; charset=utf-8", "css": "text/css; charset=utf-8", "js": "text/javascript; charset=utf-8"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class Shapes:
    """Bridge messages built from the shared shapes, so the two sides cannot drift apart."""

    def __init__(self, path):
        with open(path) as f:
            self.shapes = json.load(f)
        self.next_id = 0

    def _take_id(self):
        self.next_id += 1
        return self.next_id

    def version(self):
        return dict(self.shapes["requests"]["version"], id=self._take_id())

    def invoke(self, name, args=None):
        return dict(self.shapes["requests"]["invoke"], id=self._take_id(), name=name, args=json.dumps(args or {}))


class WebView2HostTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbra-webview2-")
        self.prefix = os.environ["NIMBRA_WINDOW_WINEPREFIX"]

    def tearDown(self):
        self.register(remove=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def register(self, *options, remove=False):
        env = dict(os.environ, WINEPREFIX=self.prefix)
        command = [ARGS.register] + (["--remove"] if remove else list(options) + [ARGS.standin])
        subprocess.run(command, env=env, check=True, stdin=subprocess.DEVNULL, timeout=300)

    def paths(self):
        return {name: os.path.join(self.tmp, name)
                for name in ("script.json", "record.jsonl", "links.txt", "fatal.txt")}

    def launch_program(self, steps, program=None, extra_env=None):
        """Starts the program with the stand-in playing `steps`; its output goes to a file."""
        paths = self.paths()
        for name in ("record.jsonl", "links.txt", "fatal.txt"):
            if os.path.exists(paths[name]):
                os.remove(paths[name])
        with open(paths["script.json"], "w") as f:
            json.dump(steps, f)
        env = dict(os.environ,
                   NIMBRA_WINDOW_WINEPREFIX=self.prefix,
                   NIMBRA_FAKE_WEBVIEW2_SCRIPT=windows_path(paths["script.json"]),
                   NIMBRA_FAKE_WEBVIEW2_LOG=windows_path(paths["record.jsonl"]),
                   NIMBRA_TEST_LINK_OPENER_LOG=windows_path(paths["links.txt"]),
                   NIMBRA_TEST_FATAL_MESSAGE_FILE=windows_path(paths["fatal.txt"]))
        env.update(extra_env or {})
        with open(os.path.join(self.tmp, "output.txt"), "wb") as output:
            return subprocess.Popen([ARGS.wine_with_display, program or ARGS.program], env=env,
                                    stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)

    def records(self):
        return [json.loads(line) for line in self.read(self.paths()["record.jsonl"]).splitlines()
                if line.endswith("}")]

    @staticmethod
    def read(path):
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def finish_program(self, program):
        """Waits for the program; returns (exit code, records, links, fatal). Links are the opener's
        records: the link, and whether the desktop's shell took it or the user was shown it in a message."""
        code = program.wait(timeout=600)
        links = self.read(self.paths()["links.txt"])
        return (code, self.records(), [json.loads(line) for line in links.splitlines() if line.strip()],
                self.read(self.paths()["fatal.txt"]))

    def run_program(self, steps, program=None, extra_env=None):
        """Runs the program with the stand-in playing `steps` to its end (see finish_program)."""
        return self.finish_program(self.launch_program(steps, program, extra_env))

    def wait_for_record(self, program, event, timeout=300):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.events(self.records(), event):
                return
            if program.poll() is not None:
                self.fail("the program ended before '%s': %r" % (event, self.records()[-5:]))
            time.sleep(0.1)
        self.fail("no '%s' within %d s" % (event, timeout))

    def simulated_network(self):
        """A simulated home network for the Wintun stack, with the powershell, netstat and filtering
        (the leak guard's fwpuclnt.dll) stand-ins where the program takes the system's tools and
        DLLs (the prefix's System32); returns its file."""
        system32 = os.path.join(self.prefix, "drive_c", "windows", "system32")
        for name, place in (("powershell.exe", os.path.join("WindowsPowerShell", "v1.0", "powershell.exe")),
                            ("netstat.exe", "netstat.exe"), ("fwpuclnt.dll", "fwpuclnt.dll")):
            target = os.path.join(system32, place)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(os.path.join(ARGS.fakes, name), target + ".new")
            os.replace(target + ".new", target)
        network = os.path.join(self.tmp, "simnet.json")
        # With a display, as every program in this prefix: a desktop begun without one makes no windows.
        subprocess.run([ARGS.wine_with_display, os.path.join(ARGS.fakes, "simnet-init.exe"), windows_path(network)],
                       env=dict(os.environ, NIMBRA_WINDOW_WINEPREFIX=self.prefix), check=True, timeout=300,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        return network

    @staticmethod
    def events(records, name):
        return [r for r in records if r["event"] == name]

    def answers(self, records):
        return {r["message"]["id"]: r["message"] for r in self.events(records, "answer")}

    def test_the_page_loads_calls_the_core_and_stays_inside_the_window(self):
        self.register()
        shapes = Shapes(ARGS.shapes)
        port = free_port()
        with open(ARGS.launch_defaults) as f:
            defaults = json.load(f)
        config = {"useWintunTunnel": False, "roomId": defaults["roomId"], "keyHex": defaults["keyHex"],
                  "socksPort": port}
        version, status, start, status_running = (shapes.version(), shapes.invoke("stack_status"),
                                                  shapes.invoke("start_stack", {"config": config}),
                                                  shapes.invoke("stack_status"))
        foreign_sources = ["https://app.nimbra.invalid.example.com/index.html",
                           "https://user@app.nimbra.invalid/index.html",
                           "https://app.nimbra.invalid:8443/index.html",
                           "http://app.nimbra.invalid/index.html",
                           "nimbra://app/index.html"]
        foreign = [(shapes.invoke("stack_status"), source) for source in foreign_sources]
        after_reload = shapes.invoke("stack_status")
        steps = [
            {"do": "wait_load", "count": 1},
            {"do": "fetch", "uri": ORIGIN + "assets/missing.js"},
            {"do": "fetch", "uri": ORIGIN + "../index.html"},
            {"do": "fetch", "uri": ORIGIN + "index.html", "method": "POST"},
            {"do": "post", "message": version},
            {"do": "post", "message": status},
            {"do": "wait_answers", "count": 2},
            {"do": "post", "message": start},
            {"do": "wait_answers", "count": 3},
            {"do": "tcp_connect", "port": port},
            {"do": "post", "message": status_running},
            {"do": "wait_answers", "count": 4},
        ] + [{"do": "post", "message": m, "source": s} for m, s in foreign] + [
            {"do": "wait_answers", "count": 4 + len(foreign)},
            {"do": "navigate", "uri": "https://example.com/elsewhere"},
            {"do": "navigate", "uri": "file:///C:/windows/win.ini"},
            {"do": "new_window", "uri": "https://example.org/help"},
            {"do": "new_window", "uri": "mailto:support@example.org"},
            {"do": "new_window", "uri": ORIGIN + "index.html"},
            {"do": "renderer_failed"},
            {"do": "wait_load", "count": 2},
            {"do": "post", "message": after_reload},
            {"do": "wait_answers", "count": 5 + len(foreign)},
            {"do": "close"},
        ]
        code, records, links, fatal = self.run_program(steps)
        self.assertEqual(fatal, "")
        self.assertEqual(code, 0, records[-5:])
        self.assertEqual(self.events(records, "wait_timed_out"), [])
        self.assertEqual(self.events(records, "step_not_run"), [])

        # The runtime was found through the registration and given our data folder.
        requested = self.events(records, "environment_requested")[0]
        self.assertEqual(requested["entry"], "installed runtime")
        # Under the protected root, in the folder of the desktop's user (Wine: the one user).
        self.assertRegex(requested["user_data_folder"],
                         r"\\ProgramData\\com\.orvane\.tavrelclient\\webview2\\S-1-5-21-[0-9-]+$", requested)

        # The page and its files, through the resource handler, with their types; unknown paths 404.
        self.assertEqual(self.events(records, "filter")[0]["uri"], ORIGIN + "*")
        document = self.events(records, "document")[0]
        self.assertEqual((document["uri"], document["status"], document["content_type"]),
                         (ORIGIN + "index.html", 200, TEXT["html"]))
        resources = {r["uri"][len(ORIGIN):]: r for r in self.events(records, "resource")}
        self.assertEqual(sorted(resources),
                         ["assets/app.js", "assets/bridge.js", "assets/launch-defaults.js", "assets/style.css"])
        for path, r in resources.items():
            self.assertEqual((r["status"], r["content_type"]), (200, TEXT[path.rsplit(".", 1)[1]]), path)
            self.assertGreater(r["bytes"], 0, path)
        # Every file of the page carries the one policy the build takes from its config file.
        for r in [document] + list(resources.values()):
            self.assertEqual(r["content_security_policy"], PAGE_POLICY, r["uri"])
        # Only GET is served: any other method is answered 405 and told which one to use.
        self.assertEqual([(f["method"], f["status"]) for f in self.events(records, "fetch")],
                         [("GET", 404), ("GET", 404), ("POST", 405)])
        self.assertEqual(self.events(records, "fetch")[2]["allow"], "GET")

        # Developer tools and the default context menu are off; the view fills the client area.
        settings = {s["name"]: s["value"] for s in self.events(records, "setting")}
        self.assertIs(settings["AreDevToolsEnabled"], False)
        self.assertIs(settings["AreDefaultContextMenusEnabled"], False)
        self.assertIs(settings["IsWebMessageEnabled"], True)
        bounds = self.events(records, "bounds")[-1]
        self.assertGreater(bounds["width"], 0)
        self.assertEqual((bounds["width"], bounds["height"]), (bounds["client_width"], bounds["client_height"]))
        self.assertTrue(self.events(records, "move_focus"), "activation moves the focus into the page")

        # Calls from the page get the core's real answers; the engine really runs.
        answers = self.answers(records)
        self.assertTrue(all(r["on_window_thread"] for r in self.events(records, "answer")),
                        "every answer, a worker's too, reaches the runtime on the window's thread")
        self.assertEqual(answers[version["id"]], {"id": version["id"], "ok": "0.1.0"})
        self.assertEqual(answers[status["id"]]["ok"], {"running": False, "tavrelPid": None, "tun2socksPid": None, "reconnecting": False})
        started = answers[start["id"]]
        self.assertIn("ok", started, started)
        self.assertIs(started["ok"]["running"], True)
        self.assertIsInstance(started["ok"]["tavrelPid"], int)
        self.assertEqual(self.events(records, "tcp_connect")[0]["connected"], True)
        self.assertEqual(answers[status_running["id"]]["ok"], started["ok"])

        # Other origins are refused with the Linux window's text.
        for message, source in foreign:
            self.assertEqual(answers[message["id"]], {"id": message["id"], "error": REFUSED}, source)

        # Foreign navigations are cancelled; new windows never open; outside links go to the opener.
        navigations = {n["uri"]: n["cancelled"] for n in self.events(records, "navigation") if n["from_page"]}
        self.assertEqual(navigations, {"https://example.com/elsewhere": True, "file:///C:/windows/win.ini": True})
        for window in self.events(records, "new_window"):
            self.assertTrue(window["handled"] and not window["opened_by_runtime"], window)
        # Web and mail links open, each from the window's loop through the desktop's shell or, where
        # the shell cannot be asked (Wine), as a message that holds the link; file: opens nothing.
        self.assertEqual([link["uri"] for link in links],
                         ["https://example.com/elsewhere", "https://example.org/help", "mailto:support@example.org"])
        for link in links:
            self.assertIn(link["route"], ("shell", "message"), link)
            if link["route"] == "message":
                self.assertTrue(link["message"].endswith("\n\n" + link["uri"]), link)
                self.assertIn("Ctrl+C", link["message"])

        # After the renderer failed the page was reloaded, and the core's state was untouched.
        failed_at = records.index(self.events(records, "renderer_failed")[0])
        self.assertEqual(records[failed_at + 1]["event"], "reload")
        reloaded = [r for r in records[failed_at:] if r["event"] == "loaded"]
        self.assertEqual(reloaded[0]["uri"], ORIGIN + "index.html")
        self.assertIs(answers[after_reload["id"]]["ok"]["running"], True)

        # Closing the window closed the controller, and the exit hook stopped the engine.
        self.assertTrue(self.events(records, "controller_closed"))
        self.assertFalse(accepts(port), "the engine still listens after the program ended")

    def test_after_the_browser_process_ended_the_view_is_created_again(self):
        self.register()
        shapes = Shapes(ARGS.shapes)
        before, after = shapes.invoke("stack_status"), shapes.invoke("stack_status")
        code, records, _, fatal = self.run_program([
            {"do": "wait_load", "count": 1},
            {"do": "post", "message": before},
            {"do": "wait_answers", "count": 1},
            {"do": "browser_failed"},
            {"do": "wait_load", "count": 2},
            {"do": "post", "message": after},
            {"do": "wait_answers", "count": 2},
            {"do": "close"},
        ])
        self.assertEqual((code, fatal), (0, ""))
        self.assertEqual(self.events(records, "wait_timed_out"), [])
        self.assertEqual(len(self.events(records, "environment_requested")), 2)
        self.assertEqual(len(self.events(records, "controller_closed")), 2, "the dead view's, then the window's")
        self.assertEqual(self.answers(records)[after["id"]]["ok"]["running"], False)

    def test_a_view_that_cannot_be_created_again_tells_the_user_and_stops_the_stack(self):
        self.register()
        shapes = Shapes(ARGS.shapes)
        port = free_port()
        start = shapes.invoke("start_stack", {"config": {"useWintunTunnel": False, "socksPort": port}})
        for then_fail, says in (("environment", "could not create its environment"),
                                ("controller:0x80004005", "could not create its view")):
            with self.subTest(then_fail):
                code, records, _, fatal = self.run_program([
                    {"do": "wait_load", "count": 1},
                    {"do": "post", "message": start},
                    {"do": "wait_answers", "count": 1},
                    {"do": "tcp_connect", "port": port},
                    # The script ends here: the program must end by itself.
                    {"do": "browser_failed", "then_fail": then_fail},
                ])
                self.assertEqual(self.events(records, "wait_timed_out"), [])
                self.assertIs(self.answers(records)[start["id"]]["ok"]["running"], True)
                self.assertEqual(self.events(records, "tcp_connect")[0]["connected"], True)
                # One more try, then the user is told why the window goes, and it goes.
                self.assertEqual(len(self.events(records, "environment_requested")), 2)
                self.assertTrue(fatal.startswith("the window's web view ended and could not be created again: "), fatal)
                self.assertIn(says, fatal)
                self.assertEqual(code, 0, records[-5:])
                # The window's end ran the exit hook: the engine is stopped.
                self.assertFalse(accepts(port), "the engine still listens after the program ended")

    def test_closing_the_window_or_ending_the_session_during_a_start_waits_for_it_then_stops_everything(self):
        # The engine listens only once the test opens the gate, so the window closes (or the
        # session ends) while the start is in its readiness wait.
        self.register()
        network = self.simulated_network()
        with open(network) as f:
            before = json.load(f)
        marker = os.path.basename(self.tmp)  # in every stand-in's environment
        for ending in ("close", "end_session"):
            with self.subTest(ending):
                with open(network, "w") as f:
                    json.dump(before, f)
                gate = os.path.join(self.tmp, "gate-" + ending)
                port = free_port()
                start = Shapes(ARGS.shapes).invoke("start_stack", {"config": {"socksPort": port}})
                program = self.launch_program([
                    {"do": "wait_load", "count": 1},
                    {"do": "post", "message": start},
                    {"do": "wait_file", "path": windows_path(gate + ".waiting")},
                    {"do": ending},
                ], extra_env={"NIMBRA_SIMNET": windows_path(network),
                              "NIMBRA_FAKE_ENGINE_LISTEN_AFTER": windows_path(gate)})
                try:
                    self.wait_for_record(program, "controller_closed" if ending == "close" else "end_session_sent")
                    # The exit request waits for the start: the engine still waits for its gate.
                    self.assertIsNone(program.poll(), "the program ended before its start did")
                    self.assertTrue(stand_ins_holding(marker), "the engine was stopped before its start ended")
                    self.assertFalse(accepts(port))
                    with open(gate, "w"):
                        pass
                    code, records, _, fatal = self.finish_program(program)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                # The check above can only catch an early end that has already happened. This one
                # cannot miss it: the program's end takes its engine with it, so an engine that got
                # past its gate outlived the moment the test opened it, and so did the program.
                self.assertTrue(os.path.exists(gate + ".passed"), "the program ended before its start did")
                self.assertEqual(fatal, "")
                self.assertEqual(self.events(records, "wait_timed_out"), [])
                if ending == "end_session":
                    self.assertEqual(self.events(records, "query_end_session"), [{"event": "query_end_session",
                                                                                  "may_end": True}])
                    self.assertTrue(self.events(records, "session_ended"), "the session end was held up")
                else:
                    self.assertEqual(code, 0, self.read(os.path.join(self.tmp, "output.txt")))
                # The start ran to its end (it configured the tunnel's routes); the exit hook then
                # gave them back once and stopped every stand-in the start had begun.
                with open(network) as f:
                    after = json.load(f)
                kinds = [entry["kind"] for entry in after["script_log"]]
                self.assertIn("interface_config", kinds)
                self.assertIn("bypass_add", kinds)
                self.assertEqual(kinds.count("interface_cleanup"), 1, kinds)
                self.assertEqual(kinds.count("bypass_remove"), kinds.count("bypass_add"), kinds)
                self.assertEqual(stand_ins_holding(marker), [], "stand-ins outlived the program")
                self.assertFalse(accepts(port), "the engine still listens after the program ended")
                key = lambda route: json.dumps(route, sort_keys=True)
                self.assertEqual(sorted(after["routes"], key=key), sorted(before["routes"], key=key))

    def test_without_a_runtime_the_program_says_what_is_missing_and_ends(self):
        self.register(remove=True)
        code, records, _, fatal = self.run_program([])
        self.assertNotEqual(code, 0)
        self.assertIn("WebView2 Runtime is not installed", fatal)
        self.assertIn("https://go.microsoft.com/fwlink/p/?LinkId=2124703", fatal)
        self.assertEqual(records, [], "nothing may have been started")

    def test_a_runtime_that_fails_to_create_says_what_is_wrong(self):
        self.register()
        reinstall = "Installing the Evergreen WebView2 Runtime again from https://go.microsoft.com/fwlink/p/?LinkId=2124703"
        cases = [  # (failing step, HRESULT, what the text must say, reinstalling advised)
            ("environment", "0x80004005", "could not create its environment", True),
            ("controller:0x80004005", "0x80004005", "could not create its view", True),
            ("environment:0x80070005", "0x80070005", "the data folder {folder} cannot be written", False),
            ("controller", "0x8007139F", "another program holds the data folder {folder}", False),
        ]
        for step, hresult, says, reinstall_advised in cases:
            code, records, _, fatal = self.run_program([], extra_env={"NIMBRA_FAKE_WEBVIEW2_FAIL": step})
            requested = self.events(records, "environment_requested")
            # Once seen under load: no request at all. Say what the program did instead.
            self.assertTrue(requested, "%s: no environment requested; exit code %s, fatal text %r, last records %r"
                            % (step, code, fatal, records[-5:]))
            folder = requested[0]["user_data_folder"]
            self.assertNotEqual(code, 0, step)
            self.assertIn("(HRESULT " + hresult + ")", fatal, step)
            self.assertIn(says.format(folder=folder), fatal, step)
            self.assertEqual(reinstall in fatal, reinstall_advised, fatal)

    def test_the_view_follows_the_window_and_keeps_the_browser_extras_off(self):
        self.register()
        code, records, _, fatal = self.run_program([
            {"do": "wait_load", "count": 1},
            {"do": "wait_shown"},
            {"do": "move_window", "x": 40, "y": 30},
            {"do": "minimize"},
            {"do": "restore"},
            {"do": "close"},
        ])
        self.assertEqual((code, fatal), (0, ""))
        settings = {s["name"]: s["value"] for s in self.events(records, "setting")}
        self.assertIs(settings["AreBrowserAcceleratorKeysEnabled"], False, "F5, Ctrl+R, Ctrl+P, Ctrl+F stay off")
        controller = {c["name"]: c["value"] for c in self.events(records, "controller_setting")}
        self.assertEqual(controller["AllowExternalDrop"], False)
        # Before the page paints, the view shows the window's background (the light theme's here).
        self.assertEqual(controller["DefaultBackgroundColor"], "#FFF3F4F6")

        def after(event):
            return records[records.index(self.events(records, event)[0]) + 1:]

        # A move tells the runtime where its pop-ups now open.
        moved = [r for r in after("move_window") if r["event"] == "parent_moved"]
        self.assertTrue(moved, after("move_window"))
        self.assertEqual((moved[-1]["x"], moved[-1]["y"]), (40, 30))
        # Minimised, the view is hidden; restored, shown again, each once.
        trail = [(r["event"], r.get("value")) for r in after("move_window")
                 if r["event"] in ("visible", "minimize", "restore")]
        self.assertEqual(trail, [("minimize", None), ("visible", False), ("restore", None), ("visible", True)])

    def test_process_failures_are_handled_by_kind(self):
        self.register()
        shapes = Shapes(ARGS.shapes)
        alive = [shapes.invoke("stack_status") for _ in range(4)]
        unresponsive = {"do": "process_failed", "kind": 2}
        others = [3, 4, 5, 6, 7, 8, 9]  # frame renderer, utility, sandbox helper, GPU, plug-ins, unknown
        code, records, _, fatal = self.run_program([
            {"do": "wait_load", "count": 1},
            # An episode in which the page still speaks: no reload.
            unresponsive, {"do": "post", "message": alive[0]}, {"do": "wait_answers", "count": 1},
            # A hung page: one reload, however often the runtime repeats itself.
            unresponsive, {"do": "wait_reloads", "count": 1}, unresponsive, unresponsive,
            {"do": "sleep", "ms": 6500},
            # The page speaks again: that episode is over, and the next one may reload once more.
            {"do": "post", "message": alive[1]}, {"do": "wait_answers", "count": 2},
            unresponsive, {"do": "wait_reloads", "count": 2}, {"do": "post", "message": alive[2]},
            {"do": "wait_answers", "count": 3},
        ] + [{"do": "process_failed", "kind": k} for k in others] + [
            # A round trip through the window's loop: anything the host posted itself has run.
            {"do": "post", "message": alive[3]}, {"do": "wait_answers", "count": 4},
            {"do": "close"},
        ])
        self.assertEqual((code, fatal), (0, ""))
        self.assertEqual(self.events(records, "wait_timed_out"), [])
        self.assertEqual(self.events(records, "step_not_run"), [])
        trail = [("failed", r["kind"]) if r["event"] == "process_failed" else (r["event"],)
                 for r in records if r["event"] in ("process_failed", "posted", "reload")]
        self.assertEqual(trail, [("failed", 2), ("posted",),
                                 ("failed", 2), ("reload",), ("failed", 2), ("failed", 2), ("posted",),
                                 ("failed", 2), ("reload",), ("posted",)]
                         + [("failed", k) for k in others] + [("posted",)])
        # Only a browser exit makes a new environment; nothing else created or navigated anew.
        self.assertEqual(len(self.events(records, "environment_requested")), 1)
        self.assertEqual(len(self.events(records, "navigate_called")), 1 + 2, "the start and the two reloads")

    def test_the_lookup_takes_only_a_machine_runtime_new_enough(self):
        self.register("--version", "86.0.600.0")
        code, records, _, fatal = self.run_program([])
        self.assertIn("WebView2 Runtime is not installed", fatal, "a runtime older than build 622 is refused")
        # A per-user runtime lies in a folder its user writes without elevation: the elevated program
        # never takes it, neither beside a machine runtime too old to use nor alone, and says what to
        # do instead.
        self.register("--per-user")
        for alone in (False, True):
            if alone:
                self.register(remove=True)
                self.register("--per-user")
            code, records, _, fatal = self.run_program([{"do": "wait_load", "count": 1}, {"do": "close"}])
            self.assertNotEqual(code, 0, "alone" if alone else "beside a too old machine runtime")
            self.assertIn("installed for one user only", fatal)
            self.assertIn("install it for all users, as administrator", fatal)
            self.assertEqual(records, [], "the per-user runtime's code ran")

    def test_a_loader_beside_the_program_is_used_before_the_installed_runtime(self):
        self.register(remove=True)
        folder = os.path.join(self.tmp, "app")
        os.makedirs(folder)
        program = os.path.join(folder, os.path.basename(ARGS.program))
        shutil.copy(ARGS.program, program)
        shutil.copy(ARGS.standin, os.path.join(folder, "WebView2Loader.dll"))
        code, records, _, fatal = self.run_program([{"do": "wait_load", "count": 1}, {"do": "close"}], program=program)
        self.assertEqual((code, fatal), (0, ""))
        self.assertEqual(self.events(records, "environment_requested")[0]["entry"], "loader beside the program")
        self.assertEqual(len(self.events(records, "loaded")), 1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--register", required=True)
    parser.add_argument("--wine-with-display", required=True)
    parser.add_argument("--shapes", required=True)
    parser.add_argument("--launch-defaults", required=True)
    parser.add_argument("--fakes", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
