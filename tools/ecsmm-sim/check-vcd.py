#!/usr/bin/env python3
"""Checks ecsmm-sim's waveform against its decoded trace, reading the VCD
file back with an independent reader, sigrok-cli.

Usage: check-vcd.py SIM TARGET SCENARIO WORK-DIRECTORY

Runs the scenario once with --raw --vcd, has sigrok-cli read the VCD file
(and write it again as its own VCD, one sample per nanosecond) and checks
that the runs of the driver (boot, SMIs, calls) start and end, the POST code
changes and each EC port's last byte written and read (with IBF and OBF)
change as the trace says, in the same order, each within the trace's
resolution of a microsecond.
"""
import re
import shutil
import subprocess
import sys

TOLERANCE_NS = 1500  # the trace's times are rounded to 1 us, its block starts too
SIGROK_CHANNELS = 94  # the most sigrok's VCD output takes: the file puts these first

EC_PORTS = {0x66: "acpi_66", 0x62: "acpi_62", 0x6C: "mailbox_6C", 0x68: "mailbox_68"}
STATUS_PORTS = {0x66: "acpi", 0x6C: "mailbox"}


def fail(message):
    print("check-vcd: " + message)
    sys.exit(1)


def clock_ns(text):
    """'  0.039 ms' or '1.311552 s' in ns."""
    number, unit = text.split()
    scale = {"ms": 1e6, "s": 1e9}[unit]
    return round(float(number) * scale)


def block_kind(title):
    for pattern, kind in ((r"GPI SMI (0x[0-9A-F]+)", "gpi_{}"), (r"software SMI (0x[0-9A-F]+)", "sw_{}")):
        m = re.match(pattern, title)
        if m:
            return kind.format(m.group(1).lower())
    for prefix, kind in (("boot", "boot"), ("call ", "call"), ("SMM_VARIABLE_PROTOCOL", "notify")):
        if title.startswith(prefix):
            return kind
    fail("a block the check does not know: " + title)


def read_trace(text):
    """Spans per kind, POST codes and port accesses, in absolute ns."""
    spans, posts, ports = {}, [], {}
    start = None
    kind = None
    time = r"\s*([0-9.]+ m?s)\s+"
    for line in text.splitlines():
        m = re.match(r"== (.*)  \[at ([0-9.]+ m?s)\]$", line)
        if m:
            kind, start = block_kind(m.group(1)), clock_ns(m.group(2))
            continue
        m = re.match(r"\s*-- \d+ EC exchanges, ([0-9.]+ m?s) virtual$", line)
        if m:
            spans.setdefault(kind, []).append((start, start + clock_ns(m.group(1))))
            continue
        m = re.match(time + r"POST code (0x[0-9A-F]{2})", line)
        if m:
            posts.append((start + clock_ns(m.group(1)), int(m.group(2), 16)))
            continue
        m = re.match(time + r"\. (?:SmmIo|in/out) (read |write) (0x[0-9A-F]{4}) = (0x[0-9A-F]+)", line)
        if m:
            port = int(m.group(3), 16)
            if port in EC_PORTS:
                t, value = start + clock_ns(m.group(1)), int(m.group(4), 16)
                direction = "read" if m.group(2).strip() == "read" else "written"
                ports.setdefault(f"{EC_PORTS[port]}_{direction}", []).append((t, value & 0xFF))
                if port in STATUS_PORTS and direction == "read":
                    ports.setdefault(STATUS_PORTS[port] + "_ibf", []).append((t, (value >> 1) & 1))
                    ports.setdefault(STATUS_PORTS[port] + "_obf", []).append((t, value & 1))
    return spans, posts, ports


def read_sigrok_vcd(text):
    """sigrok's VCD: {name: [(ns, bit), ...]} with the values at #0 first."""
    ids, changes, time = {}, {}, 0
    scale = 1
    m = re.search(r"\$timescale\s+(\d+)\s*(s|ms|us|ns|ps)\s+\$end", text)
    if m:
        scale = int(m.group(1)) * {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1, "ps": 10**-3}[m.group(2)]
    for m in re.finditer(r"\$var\s+\S+\s+1\s+(\S+)\s+(\S+)\s+\$end", text):
        ids[m.group(1)] = m.group(2)
        changes[m.group(2)] = []
    body = text.split("$enddefinitions $end", 1)[1]
    for token in body.split():
        if token.startswith("#"):
            time = int(token[1:]) * scale
        elif token[0] in "01" and token[1:] in ids:
            changes[ids[token[1:]]].append((time, int(token[0])))
    return changes


def value_changes(bits, name, width):
    """The changes of NAME[width-1..0] (or NAME for one bit), bits joined."""
    names = [name] if width == 1 else [f"{name}[{b}]" for b in range(width)]
    for n in names:
        if n not in bits:
            fail(f"sigrok read no channel {n}")
    events = sorted({t for n in names for t, _ in bits[n]})
    current = [0] * len(names)
    out = []
    position = {n: 0 for n in names}
    for t in events:
        for i, n in enumerate(names):
            while position[n] < len(bits[n]) and bits[n][position[n]][0] == t:
                current[i] = bits[n][position[n]][1]
                position[n] += 1
        value = sum(bit << i for i, bit in enumerate(current))
        if not out or out[-1][1] != value:
            out.append((t, value))
    return out


def long_pulses(changes, shortest):
    """A one-bit signal's changes without its pulses shorter than SHORTEST."""
    out = [changes[0]]
    for i in range(1, len(changes) - 1, 2):
        (rise, _), (fall, _) = changes[i], changes[i + 1]
        if fall - rise >= shortest:
            out += [changes[i], changes[i + 1]]
    if len(changes) % 2 == 0:
        out.append(changes[-1])
    return out


def compare(what, expected, seen):
    """Expected (time, value) changes from the trace against the waveform's."""
    if [v for _, v in expected] != [v for _, v in seen]:
        fail(f"{what}: the trace gives values {[hex(v) for _, v in expected]}, "
             f"the waveform {[hex(v) for _, v in seen]}")
    for (te, v), (ts, _) in zip(expected, seen):
        if abs(te - ts) > TOLERANCE_NS:
            fail(f"{what}: {hex(v)} at {te} ns in the trace, at {ts} ns in the waveform")


def as_changes(initial, samples):
    """Samples of a value in time order as its changes, from its initial
    value at 0: at one time the last sample counts."""
    out = [(0, initial)]
    for t, v in samples:
        if t == out[-1][0]:
            out.pop()
        if not out or v != out[-1][1]:
            out.append((t, v))
    return out


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    sim, target, scenario, work = sys.argv[1:]
    if shutil.which("sigrok-cli") is None:
        fail("sigrok-cli not found: install the Debian package sigrok-cli (scripts/test does)")
    vcd = f"{work}/run.vcd"
    args = [sim] + (["--host"] if target == "host" else []) + ["--raw", "--vcd", vcd, scenario]
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"{' '.join(args)} failed: {run.stderr}")
    spans, posts, ports = read_trace(run.stdout)
    read = subprocess.run(["sigrok-cli", "-i", vcd, "-I", f"vcd:numchannels={SIGROK_CHANNELS}", "-O", "vcd"],
                          capture_output=True, text=True)
    if read.returncode != 0 or "$enddefinitions" not in read.stdout:
        fail(f"sigrok-cli could not read {vcd}: {read.stderr}")
    bits = read_sigrok_vcd(read.stdout)

    checked = 0
    for kind, runs in spans.items():
        # The trace rounds a run's length to 1 us: a run it gives as 2 us or
        # more took at least 1.5 us, and only such pulses are compared.
        edges = [e for begin, end in runs if end - begin >= 2000 for e in ((begin, 1), (end, 0))]
        compare(f"{kind} runs", as_changes(0, edges), long_pulses(value_changes(bits, kind, 1), 1500))
        checked += 1
    compare("POST code", as_changes(0, posts), value_changes(bits, "post_code", 8))
    for name in [f"{p}_{d}" for p in EC_PORTS.values() for d in ("written", "read")] + \
            [f"{s}_{b}" for s in STATUS_PORTS.values() for b in ("ibf", "obf")]:
        width = 1 if name.endswith(("_ibf", "_obf")) else 8
        compare(name, as_changes(0, ports.get(name, [])), value_changes(bits, name, width))
        checked += 1
    print(f"check-vcd: {checked} signals, {sum(len(r) for r in spans.values())} runs and "
          f"{len(posts)} POST codes agree with the trace")


if __name__ == "__main__":
    main()
