#!/usr/bin/env python3
"""Fails unless two builds of the image differ only by their PM timer port.

The image built with ECSMM_PM_TIMER_PORT=A and the one built with B must have
the same size and the same bytes, but for the port's 16-bit immediates (A
in one, B in the other, at the same offsets: at least one) and the link
time stamp that /Brepro derives from the contents (the COFF header's, and
each copy of it the debug directory holds).
Usage: check-pm-timer-images.py IMAGE-A PORT-A IMAGE-B PORT-B
"""
import struct
import sys


def stamp(image):
    pe = struct.unpack_from('<I', image, 0x3C)[0]
    return image[pe + 8:pe + 12]


def main(path_a, port_a, path_b, port_b):
    a = open(path_a, 'rb').read()
    b = open(path_b, 'rb').read()
    if len(a) != len(b):
        sys.exit(f'{path_a} has {len(a)} bytes, {path_b} {len(b)}')
    port_a = struct.pack('<H', int(port_a, 0))
    port_b = struct.pack('<H', int(port_b, 0))
    if port_a == port_b:
        sys.exit('the two ports are the same: nothing to tell the images apart')
    stamp_a, stamp_b = stamp(a), stamp(b)
    explained = [False] * len(a)
    sites = 0
    for at in range(len(a) - 1):
        if a[at:at + 2] == port_a and b[at:at + 2] == port_b:
            explained[at] = explained[at + 1] = True
            sites += 1
    for at in range(len(a) - 3):
        if a[at:at + 4] == stamp_a and b[at:at + 4] == stamp_b:
            explained[at:at + 4] = [True] * 4
    for at in range(len(a)):
        if a[at] != b[at] and not explained[at]:
            sys.exit(f'offset {at:#x}: {a[at]:#04x} in {path_a}, {b[at]:#04x} in {path_b}: '
                     'neither the PM timer port nor the time stamp')
    if sites == 0:
        sys.exit(f'no offset holds port {port_a.hex()} in {path_a} and {port_b.hex()} in {path_b}')
    print(f'the images differ in {sites} PM timer port immediates and the time stamp')


if __name__ == '__main__':
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
