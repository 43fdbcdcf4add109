#!/usr/bin/env python3
"""Keys of clang-tidy's inputs, for scripts/check-tidy.sh.

A translation unit's key is a SHA-256 over everything clang-tidy reads for
it: its compile command (the checkout's and the build folder's paths made
relative), the content of the source and of every header it includes
(system headers too, as clang-scan-deps lists them), the check
configuration, check-tidy.sh itself (its per-file flags and header filter)
and the clang-tidy version. A unit whose key is listed in the record of
clean units (scripts/tidy-clean.txt) had exactly these inputs when it was
checked without a finding, so checking it again can only repeat that.

  tidy_cache.py keys BUILD ROOT VERSION <units >keys
      reads the units (paths relative to ROOT) and prints "KEY UNIT" lines.
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile


def file_digest(path, memo):
    digest = memo.get(path)
    if digest is None:
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        digest = memo[path] = h.hexdigest()
    return digest


def parse_make_deps(text):
    """{object: [unit, dependencies...]} from clang-scan-deps' make format."""
    deps = {}
    for rule in text.replace("\\\n", " ").splitlines():
        if ":" not in rule:
            continue
        target, _, rest = rule.partition(": ")
        deps[target.strip()] = rest.split()
    return deps


def relative(path, root, build):
    if path.startswith(build + "/"):
        return "@build/" + path[len(build) + 1 :]
    if path.startswith(root + "/"):
        return path[len(root) + 1 :]
    return path


def main():
    if len(sys.argv) != 5 or sys.argv[1] != "keys":
        sys.exit("usage: tidy_cache.py keys BUILD ROOT VERSION <units")
    build = os.path.abspath(sys.argv[2])
    root = os.path.abspath(sys.argv[3])
    version = sys.argv[4]
    units = [line.strip() for line in sys.stdin if line.strip()]
    wanted = {os.path.join(root, u): u for u in units}

    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        database = json.load(f)
    # One command per unit (a source compiled into several libraries is
    # checked once, with the first command, as check-tidy.sh does).
    entries = {}
    for entry in database:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if path in wanted and path not in entries:
            entries[path] = entry
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as db:
        json.dump(list(entries.values()), db)
    try:
        scan = subprocess.run(
            ["clang-scan-deps-22", "-compilation-database", db.name, "-format=make",
             "-j", os.environ.get("JOBS", str(os.cpu_count() or 2))],
            capture_output=True, text=True, check=False)
    finally:
        os.unlink(db.name)
    deps = parse_make_deps(scan.stdout)

    memo = {}
    common = hashlib.sha256()
    common.update(version.encode())
    for fixed in (".clang-tidy", "scripts/check-tidy.sh"):
        common.update(file_digest(os.path.join(root, fixed), memo).encode())

    keys = []
    for files in deps.values():
        # The unit itself comes first in its rule.
        source = os.path.normpath(os.path.join(build, files[0])) if files else None
        if source not in entries:
            continue
        entry = entries[source]
        command = entry.get("command") or " ".join(entry.get("arguments", []))
        h = common.copy()
        h.update(command.replace(build, "@build").replace(root, ".").encode())
        # In the order of the names as hashed: the checkout's own sort
        # among the system's differently wherever it lies.
        paths = {os.path.normpath(dep if os.path.isabs(dep) else os.path.join(build, dep)) for dep in files}
        for name, path in sorted((relative(p, root, build), p) for p in paths):
            h.update(name.encode())
            h.update(file_digest(path, memo).encode())
        keys.append(f"{h.hexdigest()} {wanted[source]}")
    print("\n".join(sorted(keys, key=lambda k: k.split(" ", 1)[1])))
    # A unit the scanner could not read gets no key and is simply checked.
    if scan.returncode != 0:
        sys.stderr.write("tidy_cache: clang-scan-deps failed for some units; they are checked\n")


if __name__ == "__main__":
    main()
