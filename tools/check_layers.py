#!/usr/bin/env python3
"""Folder-to-folder include check: the libraries depend one way, from the top down.

Prints the include matrix between the top-level folders and the layer table, then holds
every include that runs up the layers against tools/layer_allowlist.txt, the edges the
tree still has. The list is a ratchet: a new upward edge, or an allowed edge that gains
includes, fails the check; an edge that lost includes or disappeared fails it too until
the list is shrunk to match (--shrink does that, and never adds or raises an entry), so
no freed allowance is left for a new include to use.

The libraries' link dependencies are held the same way: every lq_subsystem(... DEPS ...)
and every target_link_libraries(...) of such a library may name only libraries below it
in LIBRARIES, so the link graph has no cycle; the edges still running up are listed in
tools/library_allowlist.txt ("<library> <dependency>"), an edge that went away fails until
its line is dropped, and a library missing from LIBRARIES fails.

    python3 tools/check_layers.py [--root DIR] [--allowlist FILE] [--shrink] [--quiet]
"""

import argparse
import os
import re
import sys

# From the bottom up. A folder may include its own layer and those below.
LAYERS = [
    ("platform", ["platform"]),
    ("configuration", ["app"]),
    # runtime/ still holds parts of PS2Runtime's implementation and EE-side devices;
    # until those move out the folder counts as the machine, and its includes of the
    # layers above are listed.
    ("machine", ["runtime"]),
    ("devices", ["gs", "vu", "iop", "io", "input", "audio", "spu2"]),
    ("kernel, stubs and save states", ["kernel", "stubs", "movie", "savestate"]),
    ("PS2Runtime", ["system"]),
    ("host", ["host"]),
    ("app/main", ["main"]),
]
# The lq_* libraries, from the bottom up: each may link only those before it. The order
# follows LAYERS; inside a layer it is the order in which the libraries use each other.
LIBRARIES = [
    "lq_platform",
    "lq_app_config",
    "lq_runtime",
    "lq_gs", "lq_gs_vulkan", "lq_vu", "lq_spu2", "lq_iop", "lq_io", "lq_input", "lq_audio",
    "lq_kernel", "lq_stubs", "lq_movie", "lq_savestate",
    "lq_system",
    "lq_host",
]
# The guest code, tests, benchmarks and build tools stand outside the layers: they may
# include any of them, and no layer may include them.
OUTSIDE = ["guest", "tests", "bench", "tools"]

SOURCE_SUFFIXES = (".h", ".hpp", ".inl", ".c", ".cc", ".cpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
OUTSIDE_RANK = len(LAYERS)


def layer_rank():
    rank = {}
    for index, (_, folders) in enumerate(LAYERS):
        for folder in folders:
            rank[folder] = index
    for folder in OUTSIDE:
        rank[folder] = OUTSIDE_RANK
    return rank


def source_files(root):
    for folder in sorted(os.listdir(root)):
        top = os.path.join(root, folder)
        if folder.startswith(".") or not os.path.isdir(top):
            continue
        # Build folders (anything CMake configured) are not sources.
        if os.path.exists(os.path.join(top, "CMakeCache.txt")):
            continue
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames
                                 if not d.startswith(".")
                                 and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def top_folder(root, path):
    rel = os.path.relpath(path, root)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def include_matrix(root):
    """{(from folder, to folder): include count} over every quoted include that names
    a file of the tree, found beside the including file or from the root."""
    matrix = {}
    for path in source_files(root):
        source = top_folder(root, path)
        try:
            with open(path, encoding="utf-8", errors="replace") as handle:
                lines = handle.readlines()
        except OSError as error:
            raise SystemExit(f"check_layers: cannot read {path}: {error}")
        for line in lines:
            match = INCLUDE_RE.match(line)
            if not match:
                continue
            name = match.group(1)
            target = None
            for base in (os.path.dirname(path), root):
                candidate = os.path.normpath(os.path.join(base, name))
                if os.path.isfile(candidate):
                    target = top_folder(root, candidate)
                    break
            if target is None or source is None:
                continue
            matrix[(source, target)] = matrix.get((source, target), 0) + 1
    return matrix


def upward(matrix, rank):
    """Edges that run up the layers (or into the outside folders), with their counts."""
    edges = {}
    for (source, target), count in matrix.items():
        if source == target or source not in rank or rank[source] == OUTSIDE_RANK:
            continue
        if target in rank and rank[target] > rank[source]:
            edges[(source, target)] = count
    return edges


def unplaced(matrix, rank):
    folders = {f for edge in matrix for f in edge}
    return sorted(f for f in folders if f not in rank)


def allowlist_lines(path, valid, form):
    """(line number, fields) of each entry of an allow list; a line that `valid` refuses
    stops the check with the expected `form`."""
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as handle:
        for number, raw in enumerate(handle, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if not valid(fields):
                raise SystemExit(f"check_layers: {path}:{number}: expected '{form}', got {raw.strip()!r}")
            yield number, fields


def read_allowlist(path):
    allowed = {}
    for number, fields in allowlist_lines(path, lambda f: len(f) == 3 and f[2].isdigit(), "<from> <to> <count>"):
        key = (fields[0], fields[1])
        if key in allowed:
            raise SystemExit(f"check_layers: {path}:{number}: {fields[0]} -> {fields[1]} is listed twice")
        allowed[key] = int(fields[2])
    return allowed


ALLOWLIST_HEADER = """\
# Includes that still run up the layers (tools/check_layers.py): <from> <to> <count>.
# The check fails on an edge not listed here or a count above its entry. When an edge
# shrinks or goes, lower or drop its line (python3 tools/check_layers.py --shrink).
"""


def write_allowlist(path, edges):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(ALLOWLIST_HEADER)
        for (source, target), count in sorted(edges.items()):
            handle.write(f"{source} {target} {count}\n")


CMAKE_CALL_RE = re.compile(r"\b(lq_subsystem|target_link_libraries)\s*\(([^)]*)\)", re.S)
CMAKE_KEYWORDS = {"DEPS", "EXCLUDE_DIRS", "EXCLUDE_REGEX", "PUBLIC", "PRIVATE", "INTERFACE"}


def cmake_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if not d.startswith(".")
                             and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
        if "CMakeLists.txt" in filenames:
            yield os.path.join(dirpath, "CMakeLists.txt")


def library_dependencies(root):
    """({library: CMakeLists path}, {(library, dependency)}) over the lq_subsystem libraries:
    the DEPS of each and the lq_* names its own target_link_libraries add."""
    libraries, links = {}, []
    for path in cmake_files(root):
        try:
            with open(path, encoding="utf-8", errors="replace") as handle:
                text = "\n".join(line.split("#", 1)[0] for line in handle)
        except OSError as error:
            raise SystemExit(f"check_layers: cannot read {path}: {error}")
        for match in CMAKE_CALL_RE.finditer(text):
            words = match.group(2).split()
            if not words:
                continue
            name = words[0]
            if match.group(1) == "lq_subsystem":
                libraries[name] = path
                deps, inside = [], False
                for word in words[1:]:
                    if word in CMAKE_KEYWORDS:
                        inside = word == "DEPS"
                    elif inside:
                        deps.append(word)
            else:
                deps = [w for w in words[1:] if w not in CMAKE_KEYWORDS]
            links.extend((name, dep) for dep in deps if dep.startswith("lq_"))
    edges = {(name, dep) for name, dep in links if name in libraries and dep in libraries and dep != name}
    return libraries, edges


def read_library_allowlist(path):
    return {(f[0], f[1]) for _, f in allowlist_lines(path, lambda f: len(f) == 2, "<library> <dependency>")}


def library_failures(root, libraries, edges, allowlist_path, quiet):
    order = {name: index for index, name in enumerate(LIBRARIES)}
    failures = []
    for name in sorted(libraries):
        if name not in order:
            failures.append(f"library {name} ({os.path.relpath(libraries[name], root)}) is not in LIBRARIES "
                            f"in tools/check_layers.py")
    up = {(a, b) for a, b in edges if a in order and b in order and order[b] > order[a]}
    allowed = read_library_allowlist(allowlist_path)
    if not quiet:
        print("Libraries, from the bottom (each may link only those before it):")
        for name in LIBRARIES:
            if name in libraries:
                below = sorted((b for a, b in edges if a == name), key=lambda b: order.get(b, len(order)))
                marked = [f"{b}{'^' if (name, b) in up else ''}" for b in below]
                print(f"  {name}: {' '.join(marked) if marked else '-'}")
        print()
    for a, b in sorted(up - allowed):
        failures.append(f"library {a} links {b}, which sits above it: declare an interface in the lower "
                        f"library instead ({os.path.relpath(libraries[a], root)})")
    for a, b in sorted(allowed - up):
        failures.append(f"library edge {a} -> {b} is gone: drop its line from {os.path.relpath(allowlist_path, root)}")
    return up, failures


def print_tables(matrix, rank, edges):
    print("Layers, from the bottom (a folder may include its own layer and those below):")
    for index, (name, folders) in enumerate(LAYERS):
        print(f"  {index} {name}: {' '.join(folders) if folders else '(no folder of its own yet)'}")
    print(f"  outside the layers (may include any, included by none): {' '.join(OUTSIDE)}")
    print()
    order = [f for _, folders in LAYERS for f in folders] + OUTSIDE
    present = {f for edge in matrix for f in edge}
    order = [f for f in order if f in present] + unplaced(matrix, rank)
    width = max(len(f) for f in order) if order else 4
    cell = max(5, max((len(str(c)) + 1 for c in matrix.values()), default=1))
    print("Includes, row folder -> column folder ('^' marks an upward edge):")
    print(" " * (width + 1) + "".join(f"{f[:cell - 1]:>{cell}}" for f in order))
    for source in order:
        cells = []
        for target in order:
            count = matrix.get((source, target), 0)
            text = "." if count == 0 else f"{count}{'^' if (source, target) in edges else ''}"
            cells.append(f"{text:>{cell}}")
        print(f"{source:<{width}} " + "".join(cells))
    print()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--allowlist", default=None)
    parser.add_argument("--shrink", action="store_true",
                        help="lower or drop allowlist entries to today's counts (never adds or raises)")
    parser.add_argument("--quiet", action="store_true", help="print only the findings")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    allowlist = args.allowlist or os.path.join(root, "tools", "layer_allowlist.txt")

    rank = layer_rank()
    matrix = include_matrix(root)
    edges = upward(matrix, rank)
    allowed = read_allowlist(allowlist)
    if not args.quiet:
        print_tables(matrix, rank, edges)

    failures = []
    for folder in unplaced(matrix, rank):
        failures.append(f"folder {folder}/ is in no layer: add it to LAYERS or OUTSIDE in tools/check_layers.py")
    for (source, target), count in sorted(edges.items()):
        limit = allowed.get((source, target))
        if limit is None:
            failures.append(f"new upward include {source} -> {target} ({count}): "
                            f"{source}/ sits below {target}/; declare an interface in the lower layer instead")
        elif count > limit:
            failures.append(f"upward include {source} -> {target} grew from {limit} to {count}")
    stale = {}
    for key, limit in sorted(allowed.items()):
        count = edges.get(key, 0)
        if count < limit:
            stale[key] = count
    if args.shrink:
        kept = {key: min(limit, edges.get(key, 0)) for key, limit in allowed.items()}
        write_allowlist(allowlist, {key: count for key, count in kept.items() if count > 0})
        stale = {}
    for (source, target), count in sorted(stale.items()):
        if count == 0:
            failures.append(f"upward include {source} -> {target} is gone: drop its line from {os.path.relpath(allowlist, root)}")
        else:
            failures.append(f"upward include {source} -> {target} shrank from {allowed[(source, target)]} to {count}: "
                            f"lower its line in {os.path.relpath(allowlist, root)}")

    libraries, library_edges = library_dependencies(root)
    library_up, library_problems = library_failures(root, libraries, library_edges,
                                                    os.path.join(root, "tools", "library_allowlist.txt"), args.quiet)
    failures.extend(library_problems)

    print(f"{len(edges)} upward edges ({sum(edges.values())} includes), {len(allowed)} allowed; "
          f"{len(library_up)} upward library links")
    for failure in failures:
        print(f"check_layers: {failure}", file=sys.stderr)
    if failures:
        print("check_layers: the layers are not as listed (python3 tools/check_layers.py --shrink "
              "updates the list only where edges went away)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
