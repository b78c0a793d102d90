"""The command line of the project's check scripts: --help prints the
calling script's docstring; a wrong option or count is named."""

import os
import sys


def arguments(count, usage, doc):
    """The command line's arguments, or --help's text, or a usage error naming what is wrong."""
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    if args[:1] in (["-h"], ["--help"]):
        print(doc.strip())
        sys.exit(0)
    wrong = [a for a in args if a.startswith("-")]
    if wrong or len(args) != count:
        problem = f"unknown option '{wrong[0]}'" if wrong else f"expected {usage}"
        print(f"{name}: {problem} (see {name} --help)", file=sys.stderr)
        sys.exit(2)
    return args
