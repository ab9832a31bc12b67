#!/usr/bin/env python3
"""Only the machine's own code loads into the elevated programs.

Read back from the built programs: at start they import only the system's known DLLs (which the
loader always takes from System32), and IPHLPAPI, WINHTTP, CRYPT32 and FWPUCLNT are delay-loaded
(GNU ld cannot set the image's dependent-load flags). Under Wine, with those four planted beside a copy
of a program: none of them loads, while the same planted file is found by a plain search of the
program's folder (the control); a DLL in the working folder is no longer found once the process
is hardened, and the hardening asks for the empty DLL directory. Wine prefers its own built-in
copies of these DLLs, so the runs ask it for native ones first, as Windows would take any file its
search finds.
Usage: dll_search_test.py --programs EXE... --probe dll-search-probe.exe --planted planted-dll.dll"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
from exe_identity_test import PeImage  # noqa: E402

# Started by hand as well as by ctest: the programs resolve the service hosts to
# this machine either way, so no run asks the nameserver for the real service
# (cmake/test_environment.cmake).
os.environ["NIMBRA_TEST_SERVICE_HOSTS"] = os.environ.get("NIMBRA_TEST_SERVICE_HOSTS") or "localhost"

ARGS = None
LATE_BOUND = ["IPHLPAPI.dll", "WINHTTP.dll", "CRYPT32.dll", "FWPUCLNT.dll"]
# The KnownDLLs of 64-bit Windows 10 and 11: the loader takes these from System32 whatever the search.
KNOWN_DLLS = {name.lower() + ".dll" for name in (
    "advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt "
    "normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 "
    "ws2_32 ntdll").split()}


def c_string(data, at):
    return data[at:data.index(b"\0", at)].decode("ascii")


def data_directory(image, index):
    pe = int.from_bytes(image.data[0x3C:0x40], "little")
    at = pe + 24 + 112 + 8 * index
    return int.from_bytes(image.data[at:at + 4], "little"), int.from_bytes(image.data[at + 4:at + 8], "little")


def imported_dlls(image):
    """The DLL names of the import directory: what the loader resolves before the program runs."""
    return list(imports(image))


def imports(image):
    """Each imported DLL's name with the functions taken from it by name."""
    rva, _ = data_directory(image, 1)
    found, at = {}, image.offset(rva)
    while True:
        fields = [int.from_bytes(image.data[at + 4 * i:at + 4 * i + 4], "little") for i in range(5)]
        if not any(fields):
            return found
        functions, entry = [], image.offset(fields[0] or fields[4])
        while (thunk := int.from_bytes(image.data[entry:entry + 8], "little")) != 0:
            if not thunk >> 63:
                functions.append(c_string(image.data, image.offset(thunk & 0x7FFFFFFF) + 2))
            entry += 8
        found[c_string(image.data, image.offset(fields[3]))] = functions
        at += 20


def delay_imports(image, dll):
    """The functions a delay-load descriptor names for `dll`. GNU ld writes the descriptors but not
    the header's entry for them, so each is found by its shape: attributes 1 (addresses relative),
    then the address of the DLL's name, then the module handle, address table and name table."""
    data = image.data
    name_at = data.find(dll.encode("ascii") + b"\0")
    if name_at < 0:
        return None
    name_rva = next(rva + name_at - raw for rva, size, raw in image.sections if raw <= name_at < raw + size)
    needle = (1).to_bytes(4, "little") + name_rva.to_bytes(4, "little")
    at = data.find(needle)
    while at >= 0 and at % 4:
        at = data.find(needle, at + 1)
    if at < 0:
        return None
    names_rva = int.from_bytes(data[at + 16:at + 20], "little")
    functions, entry = [], image.offset(names_rva)
    while (thunk := int.from_bytes(data[entry:entry + 8], "little")) != 0:
        functions.append(c_string(data, image.offset(thunk & 0x7FFFFFFF) + 2) if not thunk >> 63 else "#%d" % (thunk & 0xFFFF))
        entry += 8
    return functions


class ImportsOfTheBuiltPrograms(unittest.TestCase):
    def test_only_known_dlls_load_at_start_and_the_other_four_late(self):
        for program in ARGS.programs:
            with open(program, "rb") as f:
                image = PeImage(f.read())
            with self.subTest(program=os.path.basename(program)):
                at_start = {name.lower() for name in imported_dlls(image)}
                self.assertIn("kernel32.dll", at_start, "the import reader found no imports")
                self.assertEqual(at_start - KNOWN_DLLS, set(), "imported at start, searched for in the program's folder")
                for dll in LATE_BOUND:
                    functions = delay_imports(image, dll)
                    self.assertTrue(functions, dll + " is not delay-loaded")

    def test_the_elevated_programs_start_nothing_through_the_shell(self):
        # A link opened here would start the browser, or any handler of its scheme, elevated: links
        # go to the desktop's own shell instead.
        for program in ARGS.programs:
            with open(program, "rb") as f:
                image = PeImage(f.read())
            with self.subTest(program=os.path.basename(program)):
                functions = [name for names in imports(image).values() for name in names]
                self.assertIn("CreateProcessW", functions, "the import reader found no functions")
                self.assertEqual([f for f in functions if f.startswith("ShellExecute")], [])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PlantedDlls(unittest.TestCase):
    """Each run copies the program into a folder of its own and plants the four DLLs beside it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbra-dll-search-")
        self.app = os.path.join(self.tmp, "app")
        self.working = os.path.join(self.tmp, "working")
        os.makedirs(self.app)
        os.makedirs(self.working)
        for dll in LATE_BOUND:
            shutil.copy(ARGS.planted, os.path.join(self.app, dll))
        self.probe = shutil.copy(ARGS.probe, self.app)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def wine(self, program, *args, stdin="", extra_env=None):
        # As cmake/wine-run, plus native-first for the planted names (Wine's built-ins win otherwise).
        env = dict(os.environ, WINEDEBUG="-all",
                   WINEPREFIX=os.environ["NIMBRA_WINEPREFIX"],
                   WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;iphlpapi,winhttp,crypt32,fwpuclnt=n,b")
        env.update(extra_env or {})
        # Output through a file, not a pipe: a Wine helper that inherits it and never ends (a
        # half-made conhost) would otherwise keep the read waiting after the program has ended.
        with tempfile.TemporaryFile(mode="w+") as out:
            done = subprocess.run(["wine", program, *args], input=stdin, cwd=self.working, env=env, text=True,
                                  stdout=out, stderr=subprocess.DEVNULL, timeout=300)
            out.seek(0)
            return done.returncode, out.read().replace("\r", "").splitlines()

    def marks(self):
        return sorted(name for folder in (self.app, self.working) for name in os.listdir(folder)
                      if name.endswith(".loaded"))

    def loaded_from(self, lines):
        """{name: folder it was loaded from, lower case} for the probe's "loaded NAME PATH" lines."""
        found = {}
        for line in lines:
            parts = line.split(" ", 2)
            if parts[0] == "loaded":
                found[parts[1]] = parts[2].lower().rsplit("\\", 1)[0]
        return found

    def test_the_late_dlls_come_from_system32_with_copies_planted_beside_the_program(self):
        # The programs' start (the hardening loads all four), then the delay-load hook alone.
        for mode in ([], ["--unhardened"]):
            code, lines = self.wine(self.probe, *mode, "delay-loads")
            with self.subTest(mode=mode or "hardened"):
                self.assertEqual(code, 0, lines)
                if not mode:
                    # The search was narrowed (Wine has no redirection trust policy: not judged here).
                    self.assertTrue(lines[0].startswith("hardening 1 "), lines)
                self.assertEqual(self.loaded_from(lines), {dll: "c:\\windows\\system32" for dll in LATE_BOUND})
                self.assertEqual(self.marks(), [])

    def test_a_load_by_name_takes_the_planted_copy_only_before_hardening(self):
        # Unhardened, the search by name finds the planted file first, as the loader's start-up
        # search would for a program that imports WINHTTP directly: the control that the planting
        # works. Hardened, every later load by name (WINHTTP's own of CRYPT32 too) gets System32's.
        _, lines = self.wine(self.probe, "--unhardened", "load", "WINHTTP.dll")
        self.assertEqual(self.loaded_from(lines).get("WINHTTP.dll"), "z:" + self.app.replace("/", "\\").lower())
        self.assertEqual(self.marks(), ["WINHTTP.dll.loaded"])
        os.remove(os.path.join(self.app, "WINHTTP.dll.loaded"))
        _, lines = self.wine(self.probe, "load", "CRYPT32.dll")
        self.assertEqual(self.loaded_from(lines).get("CRYPT32.dll"), "c:\\windows\\system32")
        self.assertEqual(self.marks(), [])

    def test_the_runner_copied_beside_planted_dlls_runs_a_snapshot_without_them(self):
        # The snapshot's HTTPS request loads WINHTTP, which loads CRYPT32 on its own.
        runner = shutil.copy(next(p for p in ARGS.programs if "nimbra-invoke" in p), self.app)
        port = free_port()
        targets = {"echoUrls": ["https://127.0.0.1:%d/v4" % port], "pingHost": "127.0.0.1", "pingPort": port}
        code, lines = self.wine(runner, stdin="network_snapshot\n",
                                extra_env={"NIMBRA_TEST_SNAPSHOT_TARGETS": json.dumps(targets)})
        self.assertEqual(code, 0)
        self.assertEqual(lines, ['{"ok":{"ip":null,"pingMs":null}}'])
        self.assertEqual(self.marks(), [])

    def test_the_working_folder_is_searched_only_before_hardening(self):
        shutil.copy(ARGS.planted, os.path.join(self.working, "nimbra-planted.dll"))
        _, lines = self.wine(self.probe, "load", "nimbra-planted.dll")
        self.assertEqual(lines[1:], ["not-loaded nimbra-planted.dll"], lines)
        self.assertEqual(self.marks(), [])
        _, lines = self.wine(self.probe, "--unhardened", "load", "nimbra-planted.dll")
        self.assertIn("nimbra-planted.dll", self.loaded_from(lines), "control: the unhardened search finds it")
        self.assertEqual(self.marks(), ["nimbra-planted.dll.loaded"])

    def test_the_hardening_also_takes_the_working_folder_out_of_the_old_search_order(self):
        # The default directories (above) already keep the working folder out of this process's
        # own loads; the empty DLL directory also keeps it out of loads that ask for the old search
        # order and out of the children the programs start. Wine's loader takes the empty string
        # for no directory at all, so no load here can show it (docs/windows-behaviour.md): the
        # request itself is read through the probe's import of SetDllDirectoryW.
        code, lines = self.wine(self.probe, "dll-directory")
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[0], "watching SetDllDirectoryW 1", "the hardening no longer imports SetDllDirectoryW")
        self.assertEqual([line for line in lines if line.startswith("SetDllDirectoryW ")], ['SetDllDirectoryW "" 1'])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--programs", nargs="+", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--planted", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
