"""Shared pieces of the window tests: a private X server with a window manager, small command and
file helpers, and the program's test hook output (NIMBRA_TEST_EVAL runs a script in the page and
prints its result on stdout)."""
import json
import os
import select
import subprocess
import time

TITLE = "Nimbra VPN"


def run(cmd, env=None, check=True):
    return subprocess.run(cmd, env=env, check=check, capture_output=True, text=True, timeout=60)


def read(path):
    with open(path) as f:
        return f.read()


def wait_for(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class Display:
    """Xvfb plus openbox on a free display number."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=[write_fd], stderr=subprocess.DEVNULL)
        self.wm = None
        os.close(write_fd)
        try:
            number = b""
            while not number.endswith(b"\n"):  # Xvfb writes the number and the newline separately
                ready, _, _ = select.select([read_fd], [], [], 30)
                chunk = os.read(read_fd, 32) if ready else b""
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
            self.name = ":" + number.decode().strip()
            self.env = dict(os.environ, DISPLAY=self.name)
            self.env.pop("WAYLAND_DISPLAY", None)
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: run(["wmctrl", "-m"], self.env, check=False).returncode == 0, "the window manager")
        except BaseException:
            self.close()
            raise
        finally:
            os.close(read_fd)

    def close(self):
        for p in (self.wm, self.xvfb):
            if p is None:
                continue
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def private_folders(env, root):
    """Points the per-user folders at fresh folders under root, so no user folder is touched."""
    for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "runtime"),
                     ("XDG_CACHE_HOME", "cache")):
        env[var] = os.path.join(root, sub)
        os.makedirs(env[var], mode=0o700)


def geometry(env, window):
    info = run(["xwininfo", "-id", window], env).stdout
    values = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return {"x": int(values["Absolute upper-left X"]), "y": int(values["Absolute upper-left Y"]),
            "width": int(values["Width"]), "height": int(values["Height"])}


def find_window(env):
    found = run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], env, check=False)
    ids = found.stdout.split()
    return ids[0] if found.returncode == 0 and ids else None


def page_result(stdout_path, proc, stderr_path):
    """The page script's result once the program printed it; None while it is still running."""
    with open(stdout_path) as f:
        for line in f:
            if line.startswith("NIMBRA-TEST-ERROR "):
                raise AssertionError("the page's script failed: " + line)
            if line.startswith("NIMBRA-TEST-RESULT "):
                return json.loads(line.split(" ", 1)[1])
    if proc.poll() is not None:
        raise AssertionError("the program ended early: " + read(stderr_path))
    return None
