#!/usr/bin/env python3
"""Environment variable names: the option tables and the names tests and benchmarks use.

Every LUMBREL_ (or QORV_) variable the runtime reads is an entry of one subsystem's option
table (a header of `inline constexpr EnvOption` entries). A test that sets a name no table
defines sets a variable nothing reads, and then silently tests the default. The check fails:
- on a table entry whose name is not a literal starting with LUMBREL_ or QORV_;
- on a name two entries of one table share, or two tables share unless it is listed in
  tools/env_shared_names.txt with exactly the tables that define it (a variable that two
  subsystems parse differently); a listed name that one of its tables renamed fails too;
- on a LUMBREL_ or QORV_ name in the C and C++ sources of tests/ and bench/ (code,
  strings and comments) that no table defines. Names under LUMBREL_TEST_ are the tests'
  own variables (the reader's tests use them so as not to touch a real option): no
  table may define one.

    python3 tools/check_env_names.py [--root DIR] [--shared FILE] [--quiet]
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layers import source_files, top_folder  # noqa: E402  (the same walk over the tree's sources)

PREFIXES = ("LUMBREL_", "QORV_")
TEST_PREFIX = "LUMBREL_TEST_"
# Folders that hold no table: the test and tool code stands outside the subsystems.
NOT_TABLES = ("tests", "bench", "tools")
# Folders whose sources must name only variables a table defines.
USERS = ("tests", "bench")
ENTRY_START_RE = re.compile(r"\bconstexpr\s+EnvOption\s+(\w+)")
ENTRY_RE = re.compile(r"\bconstexpr\s+EnvOption\s+(\w+)\s*=?\s*\{(.*?)\}\s*;", re.S)
NAME_RE = re.compile(r'\.name\s*=\s*"([^"]*)"')
# A variable named in a source. The bare prefix is the whole family (the test guard clears
# every "LUMBREL_" variable); a longer name ending in "_" is a family of the tables' names
# ("the LUMBREL_AUTOTEST_ variables").
USE_RE = re.compile(r"\b(?:LUMBREL|QORV)_[A-Z0-9_]*")


def sources(root, keep):
    """The C and C++ sources of the top folders `keep` accepts, outside build folders."""
    for path in source_files(root):
        if keep(top_folder(root, path)):
            yield path


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return handle.read()
    except OSError as error:
        raise SystemExit(f"check_env_names: cannot read {path}: {error}")


def read_tables(root, failures):
    """{table file: [(entry, name)]} of every header that declares option entries."""
    tables = {}
    for path in sources(root, lambda folder: folder is not None and folder not in NOT_TABLES):
        if not path.endswith((".h", ".hpp")):
            continue
        text = read(path)
        starts = ENTRY_START_RE.findall(text)
        if not starts:
            continue
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        entries = []
        read_entries = set()
        for match in ENTRY_RE.finditer(text):
            read_entries.add(match.group(1))
            name = NAME_RE.search(match.group(2))
            if name is None:
                failures.append(f"{rel}: entry {match.group(1)} has no literal .name")
                continue
            entries.append((match.group(1), name.group(1)))
        for entry in starts:
            if entry not in read_entries:
                failures.append(f"{rel}: entry {entry} is not written as '{{.name = \"...\", ...}};'")
        tables[rel] = entries
    return tables


def read_shared(path, failures):
    """{name: set of table files} from the shared-names list."""
    shared = {}
    if not os.path.exists(path):
        return shared
    for number, raw in enumerate(read(path).splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) < 3:
            failures.append(f"{path}:{number}: expected '<name> <table> <table>...', got {raw.strip()!r}")
        elif fields[0] in shared:
            failures.append(f"{path}:{number}: {fields[0]} is listed twice")
        else:
            shared[fields[0]] = set(fields[1:])
    return shared


def check_tables(tables, shared, shared_rel, failures):
    where = {}
    for table, entries in sorted(tables.items()):
        seen = {}
        for entry, name in entries:
            if not name.startswith(PREFIXES):
                failures.append(f"{table}: {entry} names {name!r}, which does not start with "
                                f"{' or '.join(PREFIXES)}")
            if name.startswith(TEST_PREFIX):
                failures.append(f"{table}: {entry} names {name}: {TEST_PREFIX} names are the tests' own")
            if name in seen:
                failures.append(f"{table}: {seen[name]} and {entry} both name {name}")
            seen[name] = entry
            where.setdefault(name, set()).add(table)
    for name, files in sorted(where.items()):
        listed = shared.get(name)
        if len(files) > 1 and listed is None:
            failures.append(f"{name} is in {' and '.join(sorted(files))}: one table per variable, or list it "
                            f"in {shared_rel} when two subsystems parse it differently")
        elif listed is not None and files != listed:
            failures.append(f"{name} is listed in {shared_rel} for {' '.join(sorted(listed))} but defined in "
                            f"{' '.join(sorted(files))}: renamed in one table only?")
    for name, listed in sorted(shared.items()):
        if name not in where:
            failures.append(f"{name} is listed in {shared_rel} for {' '.join(sorted(listed))} but no table "
                            f"defines it: renamed in one table only?")
    return where


def check_users(root, defined, failures):
    files = names = 0
    for path in sources(root, lambda folder: folder in USERS):
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        counted = False
        for number, line in enumerate(read(path).splitlines(), 1):
            for name in USE_RE.findall(line):
                if name in PREFIXES or name.startswith(TEST_PREFIX):
                    continue
                known = (any(d.startswith(name) for d in defined) if name.endswith("_") else name in defined)
                names += 1
                counted = True
                if not known:
                    failures.append(f"{rel}:{number}: {name} is in no option table, so nothing reads it "
                                    f"(name a variable by its table entry's .name)")
        files += counted
    return files, names


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--shared", default=None, help="the shared-names list (default tools/env_shared_names.txt)")
    parser.add_argument("--quiet", action="store_true", help="print only the findings")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    shared_path = args.shared or os.path.join(root, "tools", "env_shared_names.txt")
    shared_rel = os.path.relpath(shared_path, root)

    failures = []
    tables = read_tables(root, failures)
    shared = read_shared(shared_path, failures)
    defined = check_tables(tables, shared, shared_rel, failures)
    files, names = check_users(root, defined, failures)

    if not args.quiet:
        entries = sum(len(e) for e in tables.values())
        print(f"{len(tables)} option tables, {entries} entries, {len(defined)} variables "
              f"({len(shared)} in two tables); {names} names in {files} files of {' and '.join(USERS)}")
    for failure in failures:
        print(f"check_env_names: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
