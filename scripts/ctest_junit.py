"""Reads the outcome of each ctest entry from the JUnit file of one run (`ctest --output-junit`).

Shared by scripts/stress and scripts/mutate, which both judge runs entry by entry.
"""
import xml.etree.ElementTree as ElementTree


def entry_outcomes(junit):
    """name -> (failed, output, seconds) for every entry the run took, fixtures included.

    A file that cannot be read stands as one failed pseudo-entry "(ctest)", never as a pass."""
    try:
        tree = ElementTree.parse(junit)
    except (OSError, ElementTree.ParseError) as error:
        return {"(ctest)": (True, f"no readable JUnit file {junit}: {error}\n", 0.0)}
    outcomes = {}
    for case in tree.getroot().iter("testcase"):
        failed = (case.get("status") == "fail" or case.find("failure") is not None
                  or case.find("error") is not None)
        outcomes[case.get("name")] = (failed, case.findtext("system-out") or "", float(case.get("time") or 0))
    return outcomes
