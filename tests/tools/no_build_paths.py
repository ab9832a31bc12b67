#!/usr/bin/env python3
"""The Windows programs carry no path of the Linux machine they were built on.

A Linux path such as /home/dev/nimbra/resources/payload would be read by Windows as a folder on
the current drive, which any user may create. Usage: no_build_paths.py STRIP SOURCE_DIR EXE...
The debug sections are stripped first (the program never reads them; a release package ships
without them); the code and data that remain must not hold the source folder in UTF-8 or UTF-16.
"""
import os
import subprocess
import sys
import tempfile


def main() -> int:
    strip, source_dir, programs = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3:]
    needles = [source_dir.encode(), source_dir.encode("utf-16-le")]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for program in programs:
            stripped = os.path.join(tmp, os.path.basename(program))
            subprocess.run([strip, "--strip-debug", "-o", stripped, program], check=True)
            data = open(stripped, "rb").read()
            for needle in needles:
                at = data.find(needle)
                if at >= 0:
                    print(f"FAIL: {program} holds the build folder at offset {at}: {data[at:at + 80]!r}")
                    failed = True
            print(f"checked {program}: {len(data)} bytes")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
