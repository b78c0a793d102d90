#!/usr/bin/env python3
"""Checks docs/integration.md against the files the build made.

The FDF rules it gives: both the plain and the .BINARY rule for
DXE_RUNTIME_DRIVER (GenFds looks up the plain one first) and INF
RuleOverride = BINARY for a platform with its own plain rule; each rule
asks for CheckSum. Each rule line is then read as GenFds would apply it to
build/EcSmm.inf and its two binaries, and compared with EcSmm.ffs: the file
type, the name, the checksum attribute and both checksums, the sections in
the rule's order with their contents. The State byte the text gives, bare
and inverted, is EcSmm.ffs's and the one the volume holding the file alone
stores. With the default DEPEX, the sizes the text gives are the files'.

  check-integration-doc.py DOC INF FFS EFI DEPEX VOLUME DEFAULT-DEPEX(ON|OFF)
"""
import re
import struct
import sys
import uuid

SECTION_TYPES = {"PE32": 0x10, "VERSION": 0x14, "UI": 0x15, "DXE_DEPEX": 0x13}
FV_FILETYPE_DRIVER = 0x07
FFS_ATTRIB_CHECKSUM = 0x40
FFS_HEADER = 24

failures = []


def fail(message):
    failures.append(message)


def sections(body):
    """(type, contents) of each section of an FFS file's data, in order."""
    out = []
    at = 0
    while at + 4 <= len(body):
        size = body[at] | body[at + 1] << 8 | body[at + 2] << 16
        if size < 4 or at + size > len(body):
            fail(f"EcSmm.ffs: a section at data offset {at:#x} with size {size:#x} does not fit")
            break
        out.append((body[at + 3], body[at + 4:at + size]))
        at = (at + size + 3) & ~3
    return out


def utf16z(text):
    return (text + "\0").encode("utf-16-le")


def check_rule(name, lines, inf, ffs, efi, depex):
    header = lines[0]
    m = re.match(r"FILE\s+(\w+)\s*=\s*\$\(NAMED_GUID\)\s*(.*?)\s*\{$", header)
    if not m:
        fail(f"{name}: the first line is not 'FILE TYPE = $(NAMED_GUID) ... {{': {header!r}")
        return
    if m.group(1) != "DRIVER" or ffs[0x12] != FV_FILETYPE_DRIVER:
        fail(f"{name}: FILE {m.group(1)} and EcSmm.ffs's type {ffs[0x12]:#04x} are not both the driver's (0x07)")
    if "CheckSum" not in m.group(2).split():
        fail(f"{name}: no CheckSum: GenFds would leave FFS_ATTRIB_CHECKSUM clear and the data checksum 0xAA")
    if ffs[0x13] != FFS_ATTRIB_CHECKSUM:
        fail(f"{name}: CheckSum gives the attributes {FFS_ATTRIB_CHECKSUM:#04x}, EcSmm.ffs has {ffs[0x13]:#04x}")
    if uuid.UUID(bytes_le=bytes(ffs[:16])) != uuid.UUID(inf["FILE_GUID"]):
        fail(f"{name}: $(NAMED_GUID) is {inf['FILE_GUID']}, EcSmm.ffs is named {uuid.UUID(bytes_le=bytes(ffs[:16]))}")
    head = bytearray(ffs[:FFS_HEADER])
    head[0x11] = 0
    head[0x17] = 0
    if sum(head) & 0xFF:
        fail(f"{name}: EcSmm.ffs's header checksum {ffs[0x10]:#04x} does not make its header sum to zero")
    if (sum(ffs[FFS_HEADER:]) + ffs[0x11]) & 0xFF:
        fail(f"{name}: EcSmm.ffs's data checksum {ffs[0x11]:#04x} does not make its data sum to zero")
    size = ffs[0x14] | ffs[0x15] << 8 | ffs[0x16] << 16
    if size != len(ffs):
        fail(f"{name}: EcSmm.ffs's header gives {size} bytes, the file has {len(ffs)}")

    expected = []
    for line in lines[1:]:
        if line == "}":
            break
        words = line.split()
        kind = words[0]
        if kind not in SECTION_TYPES:
            fail(f"{name}: a section line of unknown type: {line!r}")
            continue
        if kind == "PE32" and line.endswith("|.efi"):
            expected.append((kind, efi))
        elif kind == "DXE_DEPEX" and line.endswith("|.depex"):
            expected.append((kind, depex))
        elif kind == "UI" and 'STRING="$(MODULE_NAME)"' in words:
            expected.append((kind, utf16z(inf["BASE_NAME"])))
        elif kind == "VERSION" and 'STRING="$(INF_VERSION)"' in words and "BUILD_NUM=$(BUILD_NUMBER)" in words:
            # The INF defines no BUILD_NUMBER: GenFds writes build number 0.
            build = int(inf.get("BUILD_NUMBER", "0"), 0)
            expected.append((kind, struct.pack("<H", build) + utf16z(inf["VERSION_STRING"])))
        else:
            fail(f"{name}: a section line this check does not read: {line!r}")
    found = sections(ffs[FFS_HEADER:])
    if [SECTION_TYPES[k] for k, _ in expected] != [t for t, _ in found]:
        fail(f"{name}: the rule's sections {[k for k, _ in expected]} are not EcSmm.ffs's, of types "
             f"{[hex(t) for t, _ in found]}")
        return
    for (kind, want), (_, have) in zip(expected, found):
        if bytes(want) != bytes(have):
            fail(f"{name}: EcSmm.ffs's {kind} section is not what the rule takes ({len(have)} bytes, {len(want)} expected)")


def main():
    doc_path, inf_path, ffs_path, efi_path, depex_path, volume_path, default_depex = sys.argv[1:8]
    doc = open(doc_path).read()
    ffs = open(ffs_path, "rb").read()
    efi = open(efi_path, "rb").read()
    depex = open(depex_path, "rb").read()
    volume = open(volume_path, "rb").read()
    inf = dict(re.findall(r"^\s*(\w+)\s*=\s*(\S+)\s*$", open(inf_path).read(), re.M))

    blocks = re.findall(r"^```\n(.*?)^```$", doc, re.M | re.S)
    rules = {}
    for block in blocks:
        for m in re.finditer(r"^\[(Rule\.[^\]]+)\]\n((?:  .*\n)+)", block, re.M):
            rules[m.group(1)] = [line.strip() for line in m.group(2).splitlines()]
    for name in ("Rule.Common.DXE_RUNTIME_DRIVER", "Rule.Common.DXE_RUNTIME_DRIVER.BINARY"):
        if name not in rules:
            fail(f"the text gives no [{name}]: GenFds needs the plain rule and the .BINARY one")
        else:
            check_rule(name, rules[name], inf, ffs, efi, depex)
    if not re.search(r"`INF RuleOverride = BINARY \S+EcSmm\.inf`", doc):
        fail("the text does not give the INF line with RuleOverride = BINARY")

    m = re.search(r"carries the State byte (0x[0-9A-F]{2}).*?write the State byte as (0x[0-9A-F]{2})", doc, re.S)
    if not m:
        fail("the text does not give the State byte, bare and inverted")
    else:
        bare, inverted = int(m.group(1), 16), int(m.group(2), 16)
        if ffs[0x17] != bare:
            fail(f"the text gives the State byte {bare:#04x}, EcSmm.ffs has {ffs[0x17]:#04x}")
        at = volume.find(ffs[:0x17])
        if at < 0:
            fail("the volume does not hold EcSmm.ffs")
        elif volume[at + 0x17] != inverted or inverted != bare ^ 0xFF:
            fail(f"the text gives the stored State byte {inverted:#04x}, the volume has {volume[at + 0x17]:#04x}")

    if default_depex == "ON":
        m = re.search(r"`EcSmm\.ffs` is (\d+) bytes and `EcSmm\.depex` (\d+)", doc)
        if not m or (int(m.group(1)), int(m.group(2))) != (len(ffs), len(depex)):
            fail(f"the text's sizes {m.groups() if m else None} are not the files' ({len(ffs)}, {len(depex)})")
        m = re.search(r"at least (\d+) bytes of free\s+space", doc)
        if not m or int(m.group(1)) != (len(ffs) + 7) // 8 * 8:
            fail(f"the text's free space {m.group(1) if m else None} is not EcSmm.ffs rounded up to 8 bytes")

    for message in failures:
        print("FAIL:", message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
