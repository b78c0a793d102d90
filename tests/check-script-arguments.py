#!/usr/bin/env python3
"""Every script of scripts/ answers --help at once and names a wrong argument.

Each script runs with --help (exit 0, its text on stdout, within a few
seconds: nothing built) and with an option it does not know (a failing exit
and a message naming the option). scripts/sim runs from a copy of the tree's
scripts and usage text with no build folder, as in a fresh clone: its help
is ecsmm-sim's usage text, and no build folder appears. scripts/stack-bound
also names what is missing without an argument and in a folder that is not
the image build's.

  check-script-arguments.py SOURCE-DIR WORK-DIR
"""
import os
import shutil
import subprocess
import sys

SCRIPTS = ["bench", "check-budget-scaling.py", "check-include-layers.py", "check-target-graph.py", "clang-tools",
           "coverage", "fuzz", "ladder-instructions", "packages", "stack-bound", "test"]
# Script, arguments, the text its message must hold.
REFUSALS = [
    ("stack-bound", [], "expected IMAGE-BUILD-DIR"),
    ("stack-bound", ["{work}"], "is not the image's build folder"),
]
failures = []


def run(command, cwd=None):
    try:
        return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        failures.append(f"{' '.join(command)}: still running after 10 s")
        return None


def main():
    source, work = sys.argv[1:3]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name in SCRIPTS:
        script = os.path.join(source, "scripts", name)
        r = run([script, "--help"])
        if r and (r.returncode != 0 or not r.stdout.strip()):
            failures.append(f"{name} --help: exit {r.returncode}, stdout {r.stdout[:80]!r}, stderr {r.stderr[:200]!r}")
        r = run([script, "--no-such-option"])
        if r and (r.returncode == 0 or "'--no-such-option'" not in r.stderr):
            failures.append(f"{name} --no-such-option: exit {r.returncode}, does not name it: {r.stderr[:200]!r}")
    for name, args, text in REFUSALS:
        r = run([os.path.join(source, "scripts", name)] + [a.format(work=work) for a in args])
        if r and (r.returncode == 0 or text not in r.stderr):
            failures.append(f"{name} {' '.join(args)}: exit {r.returncode}, no '{text}': {r.stderr[:200]!r}")

    clone = os.path.join(work, "clone")
    os.makedirs(os.path.join(clone, "scripts"))
    os.makedirs(os.path.join(clone, "tools", "ecsmm-sim"))
    shutil.copy(os.path.join(source, "scripts", "sim"), os.path.join(clone, "scripts"))
    usage = os.path.join(source, "tools", "ecsmm-sim", "usage.txt")
    shutil.copy(usage, os.path.join(clone, "tools", "ecsmm-sim"))
    r = run([os.path.join(clone, "scripts", "sim"), "--help"])
    if r:
        lines = r.stdout.split("\n", 1)
        if r.returncode != 0 or len(lines) < 2 or lines[1] != open(usage).read():
            failures.append(f"sim --help in a fresh tree: exit {r.returncode}, not ecsmm-sim's usage text: "
                            f"{r.stdout[:200]!r} {r.stderr[:200]!r}")
        if os.path.exists(os.path.join(clone, "build")):
            failures.append("sim --help in a fresh tree made a build folder")

    for message in failures:
        print("FAIL:", message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
