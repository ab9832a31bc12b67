#!/usr/bin/env python3
"""scripts/check-test-hook-names, which scripts/package runs on every program it stages: it refuses a
program that names a test-hook variable, in either encoding, and its list covers every such name
the product's sources read or hand on.

    test_hook_names_test.py PROJECT_DIR [TEST_HOOK_PROGRAM...]

The programs given, if any, come from a build with test hooks and must be refused.
"""
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

PROJECT = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
HOOK_PROGRAMS = sys.argv[2:]
CHECK = PROJECT / "scripts" / "check-test-hook-names"
# Where the programs' own code lives; a name there in a string literal is one the program may carry.
PRODUCT_DIRS = ("platform", "core", "netconfig", "probes", "stack", "app", "tools")


def run_check(*files):
    return subprocess.run([sys.executable, str(CHECK), *map(str, files)], capture_output=True, text=True)


class CheckTestHookNames(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def program(self, name, data: bytes):
        path = self.dir / name
        path.write_bytes(b"MZ\x90\x00" + b"\x00" * 64 + data + b"\x00" * 16)
        return path

    def test_names_in_either_encoding_are_refused_and_named(self):
        cases = [
            ("wide", "NIMBRA_TEST_FATAL_MESSAGE_FILE".encode("utf-16-le"), ["NIMBRA_TEST_FATAL_MESSAGE_FILE"]),
            ("narrow", b"NIMBRA_SIMNET\x00", ["NIMBRA_SIMNET"]),
            ("prefix of the pass-through list", b"NIMBRA_FAKE_\x00", ["NIMBRA_FAKE_"]),
            ("two at once", b"NIMBRA_TEST_EVAL\x00" + "NIMBRA_SIMNET".encode("utf-16-le"),
             ["NIMBRA_SIMNET", "NIMBRA_TEST_EVAL"]),
        ]
        for label, data, names in cases:
            with self.subTest(label):
                path = self.program(label + ".exe", data)
                answer = run_check(path)
                self.assertEqual(answer.returncode, 2, answer.stderr)
                self.assertIn(f"{path} ({', '.join(names)})", answer.stderr)

    def test_a_program_without_them_passes(self):
        # Product names that are no test hook, and text that only looks alike.
        clean = self.program("clean.exe", b"NIMBRA_VPN\x00" + "Nimbra VPN".encode("utf-16-le") + b"NIMBRA_TESTING")
        answer = run_check(clean)
        self.assertEqual((answer.returncode, answer.stderr), (0, ""))

    def test_one_refused_program_among_clean_ones_fails_the_whole_check(self):
        clean = self.program("clean.exe", b"nothing here")
        hooked = self.program("hooked.exe", "NIMBRA_TEST_SERVICE_HOSTS".encode("utf-16-le"))
        answer = run_check(clean, hooked)
        self.assertEqual(answer.returncode, 2)
        self.assertIn(str(hooked), answer.stderr)
        self.assertNotIn(str(clean) + " (", answer.stderr)

    def test_every_name_the_sources_name_is_caught(self):
        # A new test hook whose name the list does not cover would reach a release package unseen.
        literal = re.compile(r'(L?)"(NIMBRA_[A-Z0-9_]+)"')
        found = {}
        for folder in PRODUCT_DIRS:
            for source in (PROJECT / folder).rglob("*"):
                if source.suffix in (".cpp", ".h") and source.is_file():
                    for wide, name in literal.findall(source.read_text(encoding="utf-8", errors="replace")):
                        found[(name, bool(wide))] = source.relative_to(PROJECT)
        self.assertTrue(any(name == "NIMBRA_SIMNET" for name, _ in found), "the scan found none of the known names")
        for (name, wide), source in sorted(found.items()):
            with self.subTest(name=name, source=str(source)):
                path = self.program("named.exe", name.encode("utf-16-le") if wide else name.encode())
                self.assertEqual(run_check(path).returncode, 2, f"{name} from {source} is not caught")

    def test_a_program_built_with_test_hooks_is_refused(self):
        if not HOOK_PROGRAMS:
            self.skipTest("no test-hook build given")
        for program in HOOK_PROGRAMS:
            with self.subTest(program):
                answer = run_check(program)
                self.assertEqual(answer.returncode, 2, answer.stderr)
                self.assertIn("NIMBRA_SIMNET", answer.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
