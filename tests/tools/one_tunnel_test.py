#!/usr/bin/env python3
"""Only one program of ours runs a stack at a time: two headless runners share the machine's
protected folder (Linux: the same XDG_STATE_HOME; Windows: the prefix's ProgramData). While the
first one's stack runs, the second one's start_stack fails with the message and starts nothing; it
succeeds once the first has stopped, and a runner killed outright (a crash) frees the tunnel too,
its engine ending with it.
SOCKS-only stacks on the demo payload. Arguments: the runner's path, and --wine for the Windows
build (run under Wine in NIMBRA_WINEPREFIX, as cmake/wine-run does)."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Started by hand as well as by ctest: the runners resolve the service hosts to this machine
# either way, so no run asks the nameserver for the real service (cmake/test_environment.cmake).
os.environ["NIMBRA_TEST_SERVICE_HOSTS"] = os.environ.get("NIMBRA_TEST_SERVICE_HOSTS") or "localhost"

RUNNER = None
WINE = False
HELD_ELSEWHERE = "Another Nimbra VPN program is running the tunnel. Stop it there first."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def engines_on(port):
    """The engines serving `port`, as {Linux pid: command line}. Found by their command line, which
    names the port: under Wine the runner's answer gives Windows pids, which are not Linux pids,
    while Wine shows a program's Windows command line in /proc."""
    engines = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            line = command_line(int(entry))
        except OSError:
            continue  # ended meanwhile
        program, _, rest = line.partition(" --socks-port ")
        if "tavrel" in program and rest.split()[:1] == [str(port)]:
            engines[int(entry)] = line
    return engines


def command_line(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return " ".join(f.read().decode(errors="replace").replace("\0", " ").split())


def still_running(pid, line):
    """The process still runs that command line (not a zombie, not a new process under a reused pid)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
        return command_line(pid) == line
    except OSError:
        return False


def wait_until(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Runner:
    """One nimbra-invoke: a command line in, its one answer line out."""

    def __init__(self, env):
        command = ["wine", RUNNER] if WINE else [RUNNER]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise AssertionError("the runner ended without answering " + line)
        return json.loads(answer)

    def start(self, port):
        return self.ask("start_stack " + json.dumps({"config": {"useWintunTunnel": False, "socksPort": port}}))

    def end(self):
        self.process.stdin.close()
        return self.process.wait(timeout=120)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=120)
        for pipe in (self.process.stdin, self.process.stdout):
            if not pipe.closed:
                pipe.close()


class OneTunnel(unittest.TestCase):
    def setUp(self):
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        # The runners' own folders, all of them, go to the temporary folder: nothing of the user's.
        self.env = dict(os.environ, HOME=os.path.join(root.name, "home"),
                        **{f"XDG_{kind.upper()}_HOME": os.path.join(root.name, kind)
                           for kind in ("state", "config", "data", "cache")})
        if WINE:
            self.env.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d",
                            WINEPREFIX=os.environ["NIMBRA_WINEPREFIX"])

    def runner(self):
        runner = Runner(self.env)
        self.addCleanup(runner.kill)
        return runner

    def assert_started(self, answer, port):
        self.assertIn("ok", answer, answer)
        self.assertTrue(answer["ok"]["running"], answer)
        self.assertTrue(accepts(port), "the engine's endpoint does not answer")

    def test_a_second_runner_waits_for_the_first_to_let_go(self):
        first, second = self.runner(), self.runner()
        first_port, second_port = free_port(), free_port()
        self.assert_started(first.start(first_port), first_port)

        refused = second.start(second_port)
        self.assertEqual(refused, {"error": HELD_ELSEWHERE})
        self.assertFalse(second.ask("stack_status")["ok"]["running"])
        self.assertFalse(accepts(second_port), "the refused start started an engine")
        self.assertTrue(accepts(first_port), "the refusal touched the first stack")

        # A stop lets go: the second starts, and now the first is refused.
        self.assertFalse(first.ask("stop_stack")["ok"]["running"])
        self.assert_started(second.start(second_port), second_port)
        self.assertEqual(first.start(first_port), {"error": HELD_ELSEWHERE})

        # A crash lets go too: the system closes what the killed runner held, and its engine ends
        # with it (Linux: the runner's guard process; Windows: the runner's job).
        engines = engines_on(second_port)
        self.assertTrue(engines, "no engine process serves port %d" % second_port)
        if not WINE:
            self.assertIn(second.ask("stack_status")["ok"]["tavrelPid"], engines)
        second.process.send_signal(signal.SIGKILL)
        second.process.wait(timeout=120)
        self.assertTrue(wait_until(lambda: not any(still_running(pid, line) for pid, line in engines.items())),
                        "the killed runner's engine outlived it: %s" % sorted(engines))
        self.assert_started(first.start(first_port), first_port)
        self.assertEqual(first.end(), 0)
        self.assertFalse(accepts(first_port), "the first runner's engine outlived it")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "--wine":
        WINE = True
        del sys.argv[2]
    RUNNER = sys.argv.pop(1)
    unittest.main()
