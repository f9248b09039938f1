#!/usr/bin/env python3
"""Runs a command and writes what it cost to a file.

    timed.py FIGURES COMMAND [ARGS...]

FIGURES gets one line: the wall-clock seconds, the user and the system CPU
seconds, and the peak resident set size in KiB, of the command and every
process it waited for (a shell's children included; the peak is that of the
largest one). The command's own output is left alone. The exit status is the
command's, so that a failed run is never taken for a fast one.

The peak comes from /usr/bin/time run between: a process started straight
from this interpreter would inherit the interpreter's own peak (the kernel
keeps the high-water mark of the memory an exec replaces), about 10 MB, as
large as what is measured. /usr/bin/time's own share, under 2 MB, is the
floor of the figure. Its times have only two decimals, hence the CPU times
here, taken from the wait.
"""
import os
import sys
import time


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: timed.py FIGURES COMMAND [ARGS...]")
    figures, command = sys.argv[1], sys.argv[2:]
    peak = figures + ".rss"
    argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak] + command
    start = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    with open(peak) as f:
        rss = int(f.read().split()[-1])
    os.unlink(peak)
    with open(figures, "w") as f:
        f.write("%.6f %.6f %.6f %d\n" % (wall, usage.ru_utime, usage.ru_stime, rss))
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status)
             else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
