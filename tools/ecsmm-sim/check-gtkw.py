#!/usr/bin/env python3
"""Checks the GTKWave save file that ecsmm-sim --vcd writes against the VCD.

Usage: check-gtkw.py SIM TARGET SCENARIO WORK-DIRECTORY [GROUP,...]

Every bit of the VCD is in the save file once, each wider signal joined from
its bits in order (high bit first) and shown in hex, the groups are the
VCD's scopes in its order, the save file names the VCD, and its view starts
before the first SMI after the boot (a rising edge of the smi scope, read
from the VCD) and ends after it falls again.
"""
import math
import re
import subprocess
import sys

PIXELS_PER_SPAN = 1000   # the wave pane's width the save file assumes
NS_PER_PIXEL_SCALE = 200  # GTKWave shows 2^-zoom / 200 ns a pixel


def fail(message):
    print("check-gtkw: " + message)
    sys.exit(1)


def read_vcd(path):
    """Scopes in order, {scope.name[bit] or scope.name: id}, changes per id."""
    scopes, bits, changes = [], {}, {}
    scope = None
    time = 0
    in_defs = True
    for line in open(path):
        line = line.strip()
        if in_defs:
            m = re.match(r"\$scope module (\S+) \$end", line)
            if m:
                scope = m.group(1)
                scopes.append(scope)
            m = re.match(r"\$var wire 1 (\S+) (\S+)( \[(\d+)\])? \$end", line)
            if m:
                name = scope + "." + m.group(2) + ("[%s]" % m.group(4) if m.group(4) else "")
                bits[name] = m.group(1)
            if line.startswith("$enddefinitions"):
                in_defs = False
            continue
        if line.startswith("#"):
            time = int(line[1:])
        elif line[:1] in "01" and len(line) > 1:
            changes.setdefault(line[1:], []).append((time, int(line[0])))
    return scopes, bits, changes


def main():
    sim, target, scenario, work = sys.argv[1:5]
    groups = sys.argv[5] if len(sys.argv) > 5 else None
    vcd = work + "/run.vcd"
    args = [sim] + (["--host"] if target == "host" else []) + ["--vcd", vcd]
    args += ["--vcd-signals", groups] if groups else []
    subprocess.run(args + [scenario], check=True, stdout=subprocess.DEVNULL)
    scopes, bits, changes = read_vcd(vcd)
    save = open(work + "/run.gtkw").read().splitlines()

    dumpfile = [l for l in save if l.startswith("[dumpfile]")]
    if dumpfile != ['[dumpfile] "%s"' % vcd]:
        fail("the save file names %s, not %s" % (dumpfile, vcd))
    seen, order, flags = [], [], None
    for line in save:
        if line.startswith("@"):
            flags = int(line[1:], 16)
        elif line.startswith("-") and flags & 0x800000:
            order.append(line[1:])
        elif line.startswith("#{"):
            m = re.match(r"#\{(\S+)\[(\d+):0\]\} (.*)$", line)
            names = m.group(3).split()
            width = int(m.group(2)) + 1
            if names != ["%s[%d]" % (m.group(1), b) for b in range(width - 1, -1, -1)]:
                fail("a vector not joined from its bits, high bit first: " + line)
            if not flags & 0x2:
                fail("a vector not in hex: " + line)
            seen += names
        elif line and not line[0] in "[*-":
            seen.append(line)
    if order != scopes:
        fail("groups %s, the VCD's scopes %s" % (order, scopes))
    if sorted(seen) != sorted(bits) or len(seen) != len(set(seen)):
        fail("the save file's signals are not the VCD's bits, each once:\n%s\n%s" % (sorted(seen), sorted(bits)))

    # The first SMI after the boot, from the VCD.
    boot_end = max((t for t, v in changes.get(bits.get("driver.boot"), []) if v == 0), default=0)
    edges = sorted((t, v) for name, i in bits.items() if name.startswith("smi.") for t, v in changes.get(i, []))
    rises = [t for t, v in edges if v == 1 and t >= boot_end]
    start = int([l for l in save if l.startswith("[timestart]")][0].split()[1])
    zoom = float([l for l in save if l.startswith("*")][0].split()[0][1:])
    span = 2 ** -zoom / NS_PER_PIXEL_SCALE * PIXELS_PER_SPAN
    if rises:
        fall = min(t for t, v in edges if v == 0 and t > rises[0])
        if not (start <= rises[0] and fall <= start + span and fall - rises[0] >= span / 2):
            fail("the view [%d, %d] ns does not show the first SMI [%d, %d] ns" % (start, start + span, rises[0], fall))
    print("check-gtkw: %d bits in %d groups; the view %d ns from %d ns" % (len(seen), len(order), span, start))


main()
