"""Shared pieces of the window tests: a private X server with a window manager, small command and
file helpers, local stand-ins for the network snapshot's endpoints, and the program's test hook
output (NIMBRA_TEST_EVAL runs a script in the page and prints its result on stdout)."""
import http.server
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Started by hand as well as by ctest: the programs these tests start resolve the service hosts to
# this machine either way, so no run asks the nameserver for the real service
# (cmake/test_environment.cmake).
os.environ["NIMBRA_TEST_SERVICE_HOSTS"] = os.environ.get("NIMBRA_TEST_SERVICE_HOSTS") or "localhost"

TITLE = "Nimbra VPN"


def run(cmd, env=None, check=True):
    return subprocess.run(cmd, env=env, check=check, capture_output=True, text=True, timeout=60)


def read(path):
    with open(path) as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LocalHttpServer:
    """A local HTTP server on 127.0.0.1 (the page behind the tunnel): every GET answers 200 with
    body_for(path) and the extra headers."""

    def __init__(self, body_for, headers=()):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = body_for(self.path)
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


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
            # Its messages are kept: a window manager that ends at start says why at once, instead
            # of a wait that runs out with no reason.
            self.wm_log = tempfile.TemporaryFile()
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                       stdout=self.wm_log, stderr=subprocess.STDOUT)
            wait_for(self.window_manager_ready, "the window manager")
        except BaseException:
            self.close()
            raise
        finally:
            os.close(read_fd)

    def window_manager_ready(self):
        if self.wm.poll() is not None:
            self.wm_log.seek(0)
            raise AssertionError("the window manager ended at start with code %d: %s"
                                 % (self.wm.returncode, self.wm_log.read().decode(errors="replace")))
        return run(["wmctrl", "-m"], self.env, check=False).returncode == 0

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
    for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime"),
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


STAND_IN_NAMES = ("tavrel", "tun2socks")


def stand_ins_holding(text):
    """Pids of the engine and tun2socks stand-ins whose environment holds text (a test's own folder
    names every stand-in it starts, also under Wine, whose processes keep their Windows
    environment and their program's name)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                name, rest = f.read().rsplit(")", 1)
            if not name.split("(", 1)[1].startswith(STAND_IN_NAMES) or rest.split()[0] in ("Z", "X"):
                continue  # another program, or ended and not yet reaped
            with open("/proc/%s/environ" % entry, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            continue  # ended meanwhile, or not ours to read
    return found


ECHO_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "probes", "echo_server.py")
LOCAL_ECHO_ADDRESS = "203.0.113.7"  # what the local echo service answers on /v4


class LocalProbes:
    """The page's snapshot asks three HTTPS echo services and times a handshake with a public host.
    A test run must send nothing outside 127.0.0.0/8, so the program is pointed (through its
    test-hook override, NIMBRA_TEST_SNAPSHOT_TARGETS) at a local echo service with its own
    certificate, which the override names as the only one trusted, and at a local listener."""

    def __init__(self, env, root):
        self.folder = os.path.join(root, "echo-service")
        os.makedirs(self.folder)
        self.server = subprocess.Popen([sys.executable, ECHO_SERVER, self.folder],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()
        port_file = os.path.join(self.folder, "port")
        wait_for(lambda: os.path.exists(port_file) or self.server.poll() is not None, "the local echo service")
        if self.server.poll() is not None:
            raise AssertionError("the local echo service did not start")
        base = "https://127.0.0.1:%s" % read(port_file).strip()
        env["NIMBRA_TEST_SNAPSHOT_TARGETS"] = json.dumps({
            "echoUrls": [base + "/v4", base + "/v4", base + "/v4"],
            "pingHost": "127.0.0.1",
            "pingPort": self.listener.getsockname()[1],
            "certificateFile": os.path.join(self.folder, "cert.pem"),
        })

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return  # closed
            connection.close()

    def requested_paths(self):
        try:
            return read(os.path.join(self.folder, "requests.log")).split()
        except FileNotFoundError:
            return []

    def close(self):
        self.listener.close()
        shutil.rmtree(self.folder, ignore_errors=True)  # the service ends when its folder is gone
        if self.server.poll() is None:
            self.server.terminate()
        self.server.wait()

