#!/usr/bin/env python3
"""The headless runner's end: with a SOCKS-only stack running on the demo payload, the end of its
input, SIGTERM and SIGINT each stop the stack before the runner ends, so no engine is left behind.
Argument: the runner's path. Linux only (it checks processes by their ids)."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Started by hand as well as by ctest: the runners resolve the service hosts to
# this machine either way, so no run asks the nameserver for the real service
# (cmake/test_environment.cmake).
os.environ["NIMBRA_TEST_SERVICE_HOSTS"] = os.environ.get("NIMBRA_TEST_SERVICE_HOSTS") or "localhost"

RUNNER = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(env):
    # A runner started from a background job inherits SIGINT ignored, as shells arrange and as the
    # runner then respects; this test wants the default.
    return subprocess.Popen([RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def private_env(root, **extra):
    """The runner's environment with a home of its own: nothing of the user's is read or given back."""
    env = dict(os.environ, HOME=os.path.join(root, "home"), **extra)
    for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                     ("XDG_CACHE_HOME", "cache")):
        env[var] = os.path.join(root, "home", sub)
    os.makedirs(env["HOME"])
    return env


def engine_of(runner_pid):
    """The pid of the engine the runner has started, or None while it has started none."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                name, rest = f.read().rsplit(")", 1)
        except OSError:
            continue  # ended meanwhile
        if int(rest.split()[1]) == runner_pid and name.split("(", 1)[1].startswith("tavrel"):
            return int(entry)
    return None


def wait_for(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for every purpose here; its parent (the runner) reaps it or has ended.
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


class RunnerEnd(unittest.TestCase):
    def start_stack(self):
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        runner = launch(private_env(root.name))
        self.addCleanup(lambda: runner.poll() is None and runner.kill())
        port = free_port()
        config = {"config": {"useWintunTunnel": False, "socksPort": port}}
        runner.stdin.write("start_stack " + json.dumps(config) + "\n")
        runner.stdin.flush()
        answer = json.loads(runner.stdout.readline())
        self.assertIn("ok", answer, answer)
        self.assertTrue(answer["ok"]["running"], answer)
        engine = answer["ok"]["tavrelPid"]
        self.addCleanup(lambda: alive(engine) and os.kill(engine, signal.SIGKILL))
        self.assertTrue(alive(engine))
        return runner, engine, port

    def assert_ended_clean(self, runner, engine, port, exit_code):
        self.assertEqual(runner.wait(timeout=60), exit_code)
        self.assertFalse(alive(engine), "engine %d left running" % engine)
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, "the SOCKS endpoint still answers")

    def test_end_of_input_stops_the_stack(self):
        runner, engine, port = self.start_stack()
        runner.stdin.close()
        self.assert_ended_clean(runner, engine, port, 0)

    def test_stop_signals_stop_the_stack(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                runner, engine, port = self.start_stack()
                runner.send_signal(sig)
                self.assert_ended_clean(runner, engine, port, 128 + sig)
                runner.stdin.close()

    def test_a_signal_during_a_start_still_stops_what_it_starts(self):
        # The start is still waiting for the engine's endpoint when the signal comes; the runner
        # waits for it and stops what it recorded.
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        # The engine's endpoint comes up long after the engine itself, so a signal sent once the
        # engine runs lands inside the start however slowly this machine gets there.
        runner = launch(private_env(root.name, NIMBRA_FAKE_ENGINE_LISTEN_DELAY_MS="5000"))
        self.addCleanup(lambda: runner.poll() is None and runner.kill())
        port = free_port()
        runner.stdin.write("start_stack " + json.dumps({"config": {"useWintunTunnel": False, "socksPort": port}}) + "\n")
        runner.stdin.flush()
        engine = wait_for(lambda: engine_of(runner.pid), "the start to launch the engine")
        runner.send_signal(signal.SIGTERM)
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, "the endpoint was up before the signal")
        started = json.loads(runner.stdout.readline())
        self.assertEqual(started.get("ok", {}).get("tavrelPid"), engine, started)
        self.assertTrue(started.get("ok", {}).get("running"), started)
        self.assert_ended_clean(runner, started["ok"]["tavrelPid"], port, 128 + signal.SIGTERM)


if __name__ == "__main__":
    RUNNER = sys.argv.pop(1)
    unittest.main()
