#!/usr/bin/env python3
"""The runner without elevation (Windows, under Wine): it says it needs administrator rights and
ends before it answers a command or touches a protected folder; the same runner elevated answers.

    runner_rights_test.py RUNNER RUN_UNELEVATED
"""
import os
import subprocess
import sys
import unittest

RUNNER, RUN_UNELEVATED = sys.argv[1], sys.argv[2]


def run(command):
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d",
               WINEPREFIX=os.environ["NIMBRA_WINEPREFIX"])
    return subprocess.run(["wine", *command], input="load_profile\n", capture_output=True, text=True, env=env,
                          timeout=300)


class RunnerRights(unittest.TestCase):
    def test_without_elevation_the_runner_says_why_and_answers_nothing(self):
        answer = run([RUN_UNELEVATED, RUNNER])
        self.assertEqual(answer.returncode, 1, answer.stderr)
        self.assertIn("nimbra-invoke needs administrator rights", answer.stderr)
        self.assertIn("Run as administrator", answer.stderr)
        self.assertEqual(answer.stdout, "", "a command was answered")

    def test_elevated_the_same_runner_answers(self):
        answer = run([RUNNER])
        self.assertEqual(answer.returncode, 0, answer.stderr)
        self.assertTrue(answer.stdout.startswith('{"ok":'), answer.stdout)
        self.assertNotIn("administrator rights", answer.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
