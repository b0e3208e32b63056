#!/usr/bin/env python3
"""Holds a program's stages to their order: a stage's sources include, and
its library links, only the stages below it (and its own).

  check-layers.py --root receiver --prefix receiver/ --library-prefix receiver_ \
      --layers mail store ingest watch web cli [--links FILE] [--allow-top main.cpp ...]

--layers names the stages' folders below --root, lowest first. --links is a
file of lines "STAGE: LIB;LIB;..." (the build writes it from each stage
library's link libraries). Files directly in --root other than those of
--allow-top (and CMakeLists.txt) belong in a stage's folder. Prints every
breach and exits 1 when there is one.
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--prefix", required=True, help='how an include names the root, e.g. "receiver/"')
    parser.add_argument("--library-prefix", required=True)
    parser.add_argument("--layers", nargs="+", required=True)
    parser.add_argument("--links")
    parser.add_argument("--allow-top", nargs="*", default=[])
    args = parser.parse_args()

    root = pathlib.Path(args.root)
    rank = {layer: i for i, layer in enumerate(args.layers)}
    breaches = []

    for path in sorted(root.rglob("*")):
        if not path.is_file():
            continue
        relative = path.relative_to(root)
        if len(relative.parts) == 1:
            if relative.name not in args.allow_top and relative.name != "CMakeLists.txt":
                breaches.append(f"{path}: belongs in one of the stages' folders ({', '.join(args.layers)})")
            continue
        own = relative.parts[0]
        if own not in rank:
            breaches.append(f"{path}: {own}/ is no stage ({', '.join(args.layers)})")
            continue
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc"):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            if ".." in pathlib.PurePosixPath(name).parts:
                breaches.append(f"{path}:{number}: includes {name} by a relative path; name it from {args.prefix}")
                continue
            if not name.startswith(args.prefix):
                continue
            parts = pathlib.PurePosixPath(name[len(args.prefix):]).parts
            target = parts[0] if len(parts) > 1 else None
            if target not in rank:
                breaches.append(f"{path}:{number}: includes {name}, which is in no stage")
            elif rank[target] > rank[own]:
                breaches.append(f"{path}:{number}: the {own} stage includes {name} of the {target} stage above it")

    if args.links:
        for line in pathlib.Path(args.links).read_text().splitlines():
            if ":" not in line:
                continue
            own, libraries = line.split(":", 1)
            own = own.strip()
            for library in filter(None, (item.strip() for item in libraries.split(";"))):
                if not library.startswith(args.library_prefix):
                    continue
                target = library[len(args.library_prefix):]
                if target not in rank:
                    breaches.append(f"{args.library_prefix}{own} links {library}, which is no stage's library")
                elif rank[target] >= rank[own]:
                    breaches.append(f"{args.library_prefix}{own} links {library} of the {target} stage, "
                                    f"not below it")

    for breach in breaches:
        print(breach)
    if breaches:
        return 1
    print(f"{root}: {len(args.layers)} stages, each on the ones below it only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
