#!/usr/bin/env python3
"""Fails when a source file includes a folder at its own level or above.

The layers lean one way: platform, then core, then netconfig and probes, then stack, then app,
whose composition the programs of tools build on. A file may include its own folder and any folder
of a lower rank, never a higher or equal one (netconfig and probes do not know each other). Includes whose first part is not one of these
folders (system headers, generated headers) are not layers and pass.
"""
import pathlib
import re
import sys

RANK = {"platform": 0, "core": 1, "netconfig": 2, "probes": 2, "stack": 3, "app": 4, "tools": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def violations(root: pathlib.Path):
    for folder, rank in RANK.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in {".h", ".hpp", ".cpp", ".cc"} or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1).split("/")[0]
                if target in RANK and target != folder and RANK[target] >= rank:
                    yield f"{path.relative_to(root)}:{number}: {folder}/ includes {match.group(1)}"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    found = list(violations(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) run against the layer order: "
              "platform < core < netconfig, probes < stack < app < tools")
        return 1
    print("every #include runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
