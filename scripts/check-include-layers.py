#!/usr/bin/env python3
"""Fails when a driver file includes a higher layer, or the bridge is
included where it must not be.

The driver's folders are layered, lowest first: uefi/, platform/, ec/, then
events/ and keyagree/ side by side, then core/; include/ holds the
interfaces, which every layer may include and which themselves include only
uefi/. A file may include its own folder, a lower layer and include/.
The bridge (bridge/) is built on uefi/ alone, and nothing outside it
includes it but the tests (tests/).
Usage: check-include-layers.py ROOT (the source tree).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_arguments import arguments  # noqa: E402


RANK = {'uefi': 0, 'platform': 1, 'ec': 2, 'events': 3, 'keyagree': 3, 'core': 4}
INTERFACES = 'include'
BRIDGE = 'bridge'
# Folders that may include the bridge besides itself.
BRIDGE_USERS = {'tests'}
# Headers the build configures into its generated folder, by the layer whose
# files include them.
GENERATED = {'CurveConstants.h': 'keyagree', 'WaitBudgets.h': 'ec', 'PmTimerPort.h': 'platform',
             'BridgeSettings.h': BRIDGE}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(root, path):
    rel = os.path.relpath(path, root).split(os.sep)
    return rel[0] if len(rel) > 1 else None


def allowed(source, target):
    if target == source:
        return True
    if source == BRIDGE:
        return target == 'uefi'
    if target == BRIDGE:
        return False
    if source == INTERFACES:
        return target == 'uefi'
    if target == INTERFACES:
        return True
    return target in RANK and RANK[target] < RANK[source]


def includes(root, folder):
    """Yields (where, spelled, target folder or None) for each quoted include under root/folder."""
    for directory, _, files in os.walk(os.path.join(root, folder)):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(directory, name)
            with open(path, encoding='utf-8') as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    spelled = match.group(1)
                    target = None
                    for base in (directory, root):
                        candidate = os.path.normpath(os.path.join(base, spelled))
                        if os.path.isfile(candidate):
                            target = layer_of(root, candidate)
                            break
                    if target is None:
                        target = GENERATED.get(spelled)
                    yield f'{os.path.relpath(path, root)}:{number}', spelled, target


def main(root):
    root = os.path.abspath(root)
    faults = []
    checked = sorted(list(RANK) + [INTERFACES, BRIDGE])
    for folder in checked:
        for where, spelled, target in includes(root, folder):
            if target is None:
                faults.append(f'{where}: "{spelled}" is no file of the driver or the bridge')
            elif not allowed(folder, target):
                if target == BRIDGE:
                    faults.append(f'{where}: {folder}/ includes "{spelled}" of bridge/, which only the tests may')
                elif folder == BRIDGE:
                    faults.append(f'{where}: bridge/ includes "{spelled}" of {target}/, not uefi/')
                else:
                    faults.append(f'{where}: {folder}/ includes "{spelled}" of {target}/, not a lower layer')
    # The other folders (the model, the loader, the tools, ...) are not
    # layered, but may not use the bridge either.
    others = sorted(name for name in os.listdir(root)
                    if os.path.isdir(os.path.join(root, name)) and not name.startswith('.')
                    and name not in checked and name not in BRIDGE_USERS and name != 'build'
                    and not name.startswith('build-'))
    for folder in others:
        for where, spelled, target in includes(root, folder):
            if target == BRIDGE:
                faults.append(f'{where}: {folder}/ includes "{spelled}" of bridge/, which only the tests may')
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} include(s) against the layer order '
              'uefi/ -> platform/ -> ec/ -> events/, keyagree/ -> core/ (include/ the interfaces; '
              'bridge/ on uefi/ alone, used only by tests/)')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(*arguments(1, "ROOT", __doc__)))
