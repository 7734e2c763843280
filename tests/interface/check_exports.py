#!/usr/bin/env python3
"""Checks the dynamic symbol table of libquorix against the library's interface.

Every defined dynamic symbol must be one of the exported entries, and every entry
must be there: the k-nearest searches for every point type under every policy of the
table in include/quorix/split_policies.hpp, the five members of the sphere-search
handle (inside_volume) for the point types where the table gives a policy one, and
the six members of Empty, nclosest and nclosest::options. The complete- and base-object variants of a constructor or
destructor (C1/C2, D1/D2) count as one entry. Prints every missing or extra entry and
exits non-zero if there is one.
"""
import argparse
import os
import re
import subprocess
import sys

# The table of split policies the library is compiled for; its rows are read from here.
POLICY_TABLE_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                   "include", "quorix", "split_policies.hpp")

# The point types, in the order of the table's sphere-search columns, with their
# labels and how the demangler spells them.
POINTS = [
    ("vector4f<2>", "boost::numeric::ublas::vector4f<2ul>"),
    ("vector4f<3>", "boost::numeric::ublas::vector4f<3ul>"),
    ("vectorNf", "boost::numeric::ublas::vector<float, boost::numeric::ublas::unbounded_array<float, "
                 "Keelson::aligned_allocator<float, 16ul> > >"),
]


def tree_types(header):
    """(point label, demangled point type, policy name, has the sphere search) for every
    point type under every row of the policy table."""
    text = open(header, encoding="utf-8").read()
    rows = re.findall(r'^\s*ROW\(X,\s*::Quorix::(\w+),\s*"\w+",\s*"\w*",\s*([01]),\s*([01]),\s*([01])\)', text,
                      re.MULTILINE)
    if not rows:
        sys.exit(f"{header}: no rows of the policy table found")
    return [(label, spelled, policy, sphere[i] == "1")
            for policy, *sphere in rows for i, (label, spelled) in enumerate(POINTS)]


def normalise(name):
    """Demangler spacing aside ("> >" or ">>"), two names for one entry are equal."""
    return re.sub(r"\s+", "", name)


def expected_entries(header):
    """Maps each entry's label to its demangled name."""
    entries = {}
    nclosest = "Quorix::Queries::nclosest"
    for point_label, p, policy, sphere_search in tree_types(header):
        tree = f"Quorix::KdTree<{p}, Quorix::{policy}>"
        point = f"{tree}::point_type"
        records = (f"std::vector<Quorix::Queries::neighbor<{point}>, "
                   f"std::allocator<Quorix::Queries::neighbor<{point}> > >&")
        entry = f"std::pair<Ravel::ConstBaseIterator<Quorix::KdTreeNode<{point}> >, bool>"
        stack = (f"std::stack<{entry}, Keelson::circular_buffer_growable<{entry}, "
                 f"std::allocator<{entry}> > >&")
        common = f"{tree} const&, {point} const&, {nclosest}::options const&, {records}"
        label = f"<{point_label}, {policy}>"
        entries[f"search_exact{label}"] = f"void {nclosest}::search_exact<{tree}>({common}, {stack})"
        entries[f"search_approx{label}"] = f"void {nclosest}::search_approx<{tree}>({common})"
        if not sphere_search:
            continue
        handle = f"Quorix::Queries::inside_volume<{tree} >"
        sphere = f"Tessary::Solids::Sphere<{p} >"
        neighbours = (f"std::vector<Quorix::Queries::neighbor<{p} >, "
                      f"std::allocator<Quorix::Queries::neighbor<{p} > > >&")
        volume = f"inside_volume{label}"
        entries[f"{volume} constructor from a tree"] = f"{handle}::inside_volume({tree} const&)"
        entries[f"{volume} copy constructor"] = f"{handle}::inside_volume({handle} const&)"
        entries[f"{volume} destructor"] = f"{handle}::~inside_volume()"
        entries[f"{volume} copy assignment"] = f"{handle}::operator=({handle} const&)"
        entries[f"{volume}::search<Sphere>"] = (f"void {handle}::search<{sphere} >({sphere} const&, "
                                                f"{neighbours})")
    entries["Empty constructor"] = "Quorix::Empty::Empty()"
    entries["Empty destructor"] = "Quorix::Empty::~Empty()"
    entries["Empty copy assignment"] = "Quorix::Empty::operator=(Quorix::Empty const&)"
    entries["nclosest copy assignment"] = f"{nclosest}::operator=({nclosest} const&)"
    entries["nclosest::options constructor from a count"] = f"{nclosest}::options::options(unsigned long)"
    entries["nclosest::options copy assignment"] = \
        f"{nclosest}::options::operator=({nclosest}::options const&)"
    return entries


def dynamic_symbols(readelf, library):
    """(name, version, type) of every defined symbol of the dynamic table."""
    out = subprocess.run([readelf, "--dyn-syms", "--wide", library], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split(None, 7)
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        kind, ndx, name = fields[3], fields[6], fields[7].split(" (")[0]
        if ndx == "UND" or not name:
            continue
        base, _, version = name.partition("@")
        symbols.append((base, version.lstrip("@"), kind))
    return symbols


def demangle(cxxfilt, names):
    out = subprocess.run([cxxfilt], input="\n".join(names) + "\n", check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def one_entry(symbols):
    """True when the mangled names are one function, or the C1/C2 (D1/D2) pair of one
    constructor (destructor), of which the complete-object variant is there."""
    if len(symbols) == 1:
        return True
    if len(symbols) != 2:
        return False
    a, b = sorted(symbols)
    if len(a) != len(b):
        return False
    diff = [i for i in range(len(a)) if a[i] != b[i]]
    return (len(diff) == 1 and a[diff[0] - 1] in "CD" and a[diff[0] - 1] == b[diff[0] - 1]
            and (a[diff[0]], b[diff[0]]) == ("1", "2"))


def structor(demangled):
    """'C' for a constructor, 'D' for a destructor, None for any other function."""
    m = re.search(r"::(~?)(\w+)\(", demangled)
    if not m:
        return None
    scope = demangled[:m.start()]
    while re.search(r"<[^<>]*>", scope):
        scope = re.sub(r"<[^<>]*>", "", scope)
    if scope.rsplit("::", 1)[-1] != m.group(2):
        return None
    return "D" if m.group(1) else "C"


def complete_variant(mangled, demangled):
    """A constructor or destructor must at least come as the complete-object variant,
    the one clients call."""
    kind = structor(demangled)
    return kind is None or any(f"{kind}1E" in s for s in mangled)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", help="the shared library to check")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--cxxfilt", default="c++filt")
    parser.add_argument("--soname", help="the SONAME the library must carry")
    parser.add_argument("--version-node", help="the symbol version every entry must carry")
    parser.add_argument("--policy-table", default=POLICY_TABLE_HEADER, help="the header with the policy table")
    parser.add_argument("--count", action="store_true", help="print the number of entries the table calls for")
    args = parser.parse_args()
    if args.count:
        print(len(expected_entries(args.policy_table)))
        return 0
    if not args.library:
        parser.error("--library is required")

    problems = []
    symbols = [s for s in dynamic_symbols(args.readelf, args.library)
               if not (args.version_node and s[0] == args.version_node and s[2] == "OBJECT")]
    demangled = demangle(args.cxxfilt, [s[0] for s in symbols])

    by_name = {}
    for (mangled, version, kind), name in zip(symbols, demangled):
        by_name.setdefault(normalise(name), []).append((mangled, version, kind, name))

    expected = expected_entries(args.policy_table)
    wanted = {normalise(name): label for label, name in expected.items()}
    for label, name in expected.items():
        if normalise(name) not in by_name:
            problems.append(f"missing: {label}\n    {name}")
    for key, found in sorted(by_name.items()):
        name = found[0][3]
        mangled = [f[0] for f in found]
        if key not in wanted:
            for f in found:
                problems.append(f"extra: {f[3]}\n    {f[0]} ({f[2]})")
            continue
        label = wanted[key]
        if not one_entry(mangled) or not complete_variant(mangled, name):
            problems.append(f"unexpected symbol variants for {label}: {', '.join(mangled)}")
        for m, version, kind, _ in found:
            if kind != "FUNC":
                problems.append(f"{label}: {m} is a {kind}, not a function")
            if args.version_node and version != args.version_node:
                problems.append(f"{label}: {m} has version '{version}', not {args.version_node}")

    if args.soname:
        dynamic = subprocess.run([args.readelf, "-d", args.library], check=True,
                                 capture_output=True, text=True).stdout
        sonames = re.findall(r"\(SONAME\).*\[(.*)\]", dynamic)
        if sonames != [args.soname]:
            problems.append(f"SONAME is {sonames or 'missing'}, expected {args.soname}")

    entries_found = len(set(by_name) & set(wanted))
    print(f"{args.library}: {len(symbols)} defined dynamic symbols, "
          f"{entries_found} of {len(expected)} entries")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
