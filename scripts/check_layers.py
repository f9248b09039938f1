#!/usr/bin/env python3
"""Lists the includes between the folders of src/ and fails on one that
points to a folder of the same or a higher rank.

  scripts/check_layers.py [--list | --list-on-failure] [--layers FILE]
                          [--allowed FILE] [SRC_DIR]

The ranks come from scripts/layers.txt ("RANK FOLDER" lines): a folder may
include its own files and the files of any folder of a lower rank. A line
"RANK PARENT/*" makes each sub-folder of PARENT a folder of its own, so that
two of them are siblings; otherwise a file belongs to the longest listed
folder its path starts with.

Entries of scripts/layers-allowed.txt ("FILE -> INCLUDE", both relative to
src/) are tolerated while the layout is being reached. An entry that no
longer occurs is an error as well, so that the list only shrinks: whoever
removes such an include removes its line in the same commit.

--list prints every folder pair with the number of includes, the pairs in
the wrong direction marked; --list-on-failure prints that table only when
the check fails, next to the problems it shows. The exit status is 1 on an include in the wrong
direction, a file in an unranked folder or a stale allow-list entry, and 2
when layers.txt or the allow-list cannot be read.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = ('.h', '.hh', '.hpp', '.c', '.cc', '.cpp', '.inc')


class BadList(Exception):
    pass


def content_lines(path):
    """(number, text) of the lines that hold something besides a comment."""
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if line:
                yield n, line


def read_ranks(path):
    """{folder: rank} and {parent: rank} of the 'PARENT/*' lines."""
    ranks, groups = {}, {}
    for n, line in content_lines(path):
        words = line.split()
        if len(words) != 2 or not words[0].isdigit():
            raise BadList(f'{path}:{n}: expected "RANK FOLDER", got "{line}"')
        rank, folder = int(words[0]), words[1].strip('/')
        if folder.endswith('/*'):
            groups[folder[:-2]] = rank
        else:
            ranks[folder] = rank
    return ranks, groups


def read_allowed(path):
    """The tolerated (file, include) pairs; a missing file holds none."""
    allowed = set()
    if not os.path.exists(path):
        return allowed
    for n, line in content_lines(path):
        parts = [p.strip() for p in line.split('->')]
        if len(parts) != 2 or not all(parts):
            raise BadList(f'{path}:{n}: expected "FILE -> INCLUDE", got "{line}"')
        allowed.add(tuple(parts))
    return allowed


def folder_of(rel, ranks, groups):
    """(folder, rank) of a src-relative path: the longest listed folder it
    lies in, or (None, None)."""
    parts = rel.split('/')
    best, best_rank = None, None
    for folder, rank in ranks.items():
        if rel.startswith(folder + '/') and (best is None or len(folder) > len(best)):
            best, best_rank = folder, rank
    for parent, rank in groups.items():
        depth = parent.count('/') + 1
        if parts[:depth] == parent.split('/') and len(parts) > depth + 1:
            folder = '/'.join(parts[:depth + 1])
            if best is None or len(folder) > len(best):
                best, best_rank = folder, rank
    return best, best_rank


def resolve(src, including_dir, name):
    """The src-relative path an include names, or None when it is not a file
    of src/. Like the compiler, the including file's own folder comes first."""
    for base in (including_dir, src):
        path = os.path.normpath(os.path.join(base, name))
        rel = os.path.relpath(path, src)
        if not rel.startswith('..') and os.path.isfile(path):
            return rel.replace(os.sep, '/')
    return None


def check(src, ranks, groups, allowed):
    """Returns ({(folder, folder): count}, [problem], tolerated count)."""
    edges, problems, seen = {}, [], set()
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(root, name), src).replace(os.sep, '/')
            here, here_rank = folder_of(rel, ranks, groups)
            if here is None:
                problems.append(f'{rel}: its folder has no rank in layers.txt')
                continue
            with open(os.path.join(root, name), errors='replace') as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(src, root, m.group(1))
                    if target is None:
                        continue
                    there, there_rank = folder_of(target, ranks, groups)
                    if there is None or there == here:
                        continue
                    edges[(here, there)] = edges.get((here, there), 0) + 1
                    if there_rank < here_rank:
                        continue
                    if (rel, target) in allowed:
                        seen.add((rel, target))
                        continue
                    kind = 'sideways' if there_rank == here_rank else 'upward'
                    problems.append(f'{rel}:{n}: {kind} include "{m.group(1)}" '
                                    f'({here} {here_rank} -> {there} {there_rank})')
    for a, b in sorted(allowed - seen):
        problems.append(f'allowed "{a} -> {b}" no longer occurs: remove the line')
    return edges, problems, len(seen)


def main(argv):
    show, show_on_failure, layers, allowed_path, args = False, False, None, None, []
    it = iter(argv)
    for a in it:
        if a == '--list':
            show = True
        elif a == '--list-on-failure':
            show_on_failure = True
        elif a in ('--layers', '--allowed'):
            value = next(it, None)
            if value is None:
                print(f'{a} needs a file name', file=sys.stderr)
                return 2
            if a == '--layers':
                layers = value
            else:
                allowed_path = value
        elif a.startswith('-'):
            print(__doc__.strip(), file=sys.stderr)
            return 2
        else:
            args.append(a)
    src = os.path.normpath(args[0] if args else os.path.join(HERE, '..', 'src'))
    layers = layers or os.path.join(HERE, 'layers.txt')
    allowed_path = allowed_path or os.path.join(HERE, 'layers-allowed.txt')
    try:
        ranks, groups = read_ranks(layers)
        allowed = read_allowed(allowed_path)
    except (OSError, BadList) as e:
        print(e, file=sys.stderr)
        return 2
    edges, problems, tolerated = check(src, ranks, groups, allowed)

    def rank_of(folder):
        return folder_of(folder + '/x', ranks, groups)[1]

    if show or (show_on_failure and problems):
        for (a, b), count in sorted(edges.items(), key=lambda e: (-rank_of(e[0][0]), e[0])):
            mark = '' if rank_of(b) < rank_of(a) else '   <- wrong direction'
            print(f'{a:18} -> {b:18} {count:4}{mark}')
    for line in problems:
        print(line)
    print(f'layers: {len(edges)} folder pairs, {len(problems)} problem(s), '
          f'{tolerated} allowed include(s) in the wrong direction')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
