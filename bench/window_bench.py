#!/usr/bin/env python3
"""Window figures, measured side by side in one run under Xvfb (figures for people, no limit is
asserted):
- memory of the process tree (the program and its web processes) with the page loaded and idle,
  against a bare WebKitGTK window showing the same page from a folder; goal <= 1.15x;
- CPU time of the program's tree over 30 s with the page's timers running; goal < 1 % of one core.
Usage: window_bench.py <build dir> <source dir>"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SETTLE_S = 5
CPU_WINDOW_S = 30


def children_of():
    tree = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                tree.setdefault(ppid, []).append(int(name))
            except (OSError, IndexError, ValueError):
                pass
    return tree


def process_tree(pid):
    tree, out, todo = children_of(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(tree.get(p, []))
    return out


def memory_kib(pids):
    rss = pss = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key, value = line.split(":", 1)
                    if key == "Rss":
                        rss += int(value.split()[0])
                    elif key == "Pss":
                        pss += int(value.split()[0])
        except OSError:
            pass
    return rss, pss


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime + stime
        except (OSError, IndexError):
            pass
    return total


def start_and_wait(cmd, marker, env):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 120
    for line in proc.stdout:
        if line.startswith(marker):
            break
        if time.monotonic() > deadline:
            break
    time.sleep(SETTLE_S)
    return proc


def stop(proc):
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    build, source = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="nimbra-window-bench-")
    sys.path.insert(0, os.path.join(source, "tests", "window"))
    from x_session import LocalProbes  # the snapshot's endpoints, on this machine
    probes = None
    try:
        page = os.path.join(tmp, "page")
        shutil.copytree(os.path.join(source, "ui"), page)
        shutil.copy(os.path.join(build, "generated/ui/assets/launch-defaults.js"), os.path.join(page, "assets"))
        hook = os.path.join(tmp, "hook.js")
        with open(hook, "w") as f:
            f.write("return true;\n")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_DATA_HOME=os.path.join(tmp, "data"),
                   XDG_STATE_HOME=os.path.join(tmp, "state"),
                   XDG_CACHE_HOME=os.path.join(tmp, "cache"))
        probes = LocalProbes(env, tmp)

        bare = start_and_wait([os.path.join(build, "bin/bare_webkit_window"), "file://" + page + "/index.html"],
                              "loaded", env)
        bare_rss, bare_pss = memory_kib(process_tree(bare.pid))
        stop(bare)

        app = start_and_wait([os.path.join(build, "bin/nimbra-vpn")], "NIMBRA-TEST-LOADED",
                             dict(env, NIMBRA_TEST_EVAL=hook))
        tree = process_tree(app.pid)
        app_rss, app_pss = memory_kib(tree)
        hz = os.sysconf("SC_CLK_TCK")
        before = cpu_ticks(tree)
        time.sleep(CPU_WINDOW_S)
        used = (cpu_ticks(process_tree(app.pid)) - before) / hz
        stop(app)

        print(f"window memory, process tree with the page idle ({len(tree)} processes):")
        print(f"  program  RSS {app_rss / 1024:7.1f} MiB   PSS {app_pss / 1024:7.1f} MiB")
        print(f"  bare     RSS {bare_rss / 1024:7.1f} MiB   PSS {bare_pss / 1024:7.1f} MiB")
        print(f"  ratio    RSS {app_rss / bare_rss:.3f}x   PSS {app_pss / bare_pss:.3f}x   (goal <= 1.15x)")
        print(f"idle CPU over {CPU_WINDOW_S} s: {used:.2f} s = {100 * used / CPU_WINDOW_S:.2f} % of one core "
              f"(goal < 1 %)")
    finally:
        if probes:
            probes.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
