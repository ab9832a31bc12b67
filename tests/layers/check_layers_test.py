#!/usr/bin/env python3
"""The layer check itself: it passes a tree that leans one way and fails one that includes upward."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layers.py")


def run_check(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)


class LayerCheck(unittest.TestCase):
    def test_downward_and_same_folder_includes_pass(self):
        result = run_check({
            "core/a.h": '#include "platform/process.h"\n#include "core/b.h"\n#include <vector>\n',
            "stack/s.cpp": '#include "netconfig/n.h"\n#include "probes/p.h"\n#include "core/a.h"\n',
            "app/m.cpp": '#include "stack/s.h"\n#include "nimbra/launch_defaults.h"\n',
            "tools/x/t.cpp": '#include "app/command_table.h"\n',
        })
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_upward_or_sideways_include_fails(self):
        cases = [
            ("core/app_state.h", '#include "stack/child_process.h"\n'),
            ("platform/posix/x.cpp", '  #  include "core/json.h"\n'),
            ("netconfig/n.cpp", '#include "probes/profile_store.h"\n'),
            ("probes/p.cpp", '#include "netconfig/powershell.h"\n'),
            ("stack/s.cpp", '#include "app/command_table.h"\n'),
            ("app/a.cpp", '#include "tools/nimbra-invoke/invoke_line.h"\n'),
        ]
        for name, text in cases:
            with self.subTest(name=name):
                result = run_check({name: text})
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{name}:1:", result.stdout)


if __name__ == "__main__":
    unittest.main()
