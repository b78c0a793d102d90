#!/usr/bin/env python3
"""Builds ecsmm-sim with other wait budgets and checks that the residency
campaign's bounds scale with them.

  check-budget-scaling.py SOURCE-DIR WORK-DIR RESIDENCY-TABLE

The other build has a tenth of the mailbox polls and of the SMBus done-wait
polls (2000 and 10). Its campaign must pass (no SMI over its bound). A bound
that the mailbox alone makes (EC RAM exchanges) must be a tenth of the
default one, to within the fixed costs (drains, the command bytes); an SMBus
transaction's, where each of the done-wait's polls is an exchange, between
a hundredth and a tenth; the ACPI-only bounds must not move.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_arguments import arguments  # noqa: E402


SOURCE, WORK, TABLE = arguments(3, "SOURCE-DIR WORK-DIR RESIDENCY-TABLE", __doc__)
SETTINGS = ["-DECSMM_MAILBOX_WAIT_POLLS=2000", "-DECSMM_SMBUS_WAIT_POLLS=10"]
UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "min": 60.0}
# SMI kind: the range of the new bound's ratio to the default one.
CASES = {
    "GPI 0x25, event 0x43": (0.099, 0.101),
    "call ReadRam": (0.099, 0.101),
    "call SetQueryEnable": (0.099, 0.101),
    "call SmbusExecute read byte": (0.01, 0.1),
    "call SmbusExecute Write Block 32": (0.01, 0.1),
    "GPI 0x25, event 0x10": (1.0, 1.0),
    "call GetQueryEvent": (1.0, 1.0),
}


def seconds(text):
    value, unit = text.split()
    return float(value) * UNITS[unit]


def bounds(text):
    found = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 6 and cells[0] in CASES:
            found[cells[0]] = seconds(cells[4])
    return found


subprocess.run(["cmake", "-S", SOURCE, "-B", WORK, "-DCMAKE_BUILD_TYPE=Release"] + SETTINGS, check=True,
               stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", WORK, "--target", "ecsmm-sim", "-j4"], check=True, stdout=subprocess.DEVNULL)
run = subprocess.run([WORK + "/tools/ecsmm-sim/ecsmm-sim", "--residency", "--host"], capture_output=True, text=True)
if run.returncode != 0:
    sys.exit("the campaign with the other budgets failed:\n" + run.stdout[-2000:] + run.stderr[-2000:])
default, scaled = bounds(open(TABLE).read()), bounds(run.stdout)
failed = False
for kind, (low, high) in CASES.items():
    if kind not in default or kind not in scaled:
        sys.exit(f"no bound for '{kind}' in both tables")
    got = scaled[kind] / default[kind]
    ok = low <= got <= high
    print(f"{kind}: {default[kind]:.6g} s -> {scaled[kind]:.6g} s, ratio {got:.4f} "
          f"(expected {low} to {high}){'' if ok else '  WRONG'}")
    failed = failed or not ok
sys.exit(1 if failed else 0)
