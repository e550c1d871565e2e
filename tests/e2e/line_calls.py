#!/usr/bin/env python3
"""Checks from an strace log how the program handed its lines to standard output.

  line_calls.py TRACE STDOUT

TRACE is `strace -f -e trace=write,writev -o TRACE` of the program, STDOUT what it wrote. Every
line must go to descriptor 1 in one request for the whole line, and where the kernel took only
part of it, the next request on descriptor 1 must be for exactly the rest: so no other line
can come between two parts of one. Prints one line per fault found and exits 1 on any.
"""
import re
import sys

CALL = re.compile(r"^(\d+) +(write|writev)\(1, (.*)\) += (-?\d+)")
UNFINISHED = re.compile(r"^(\d+) +(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. (?:write|writev) resumed>(.*)$")


def calls(trace):
    """(syscall, arguments, result) for each write and writev on descriptor 1, in order."""
    pending = {}  # pid -> the first half of a call another thread's call interrupted
    for raw in trace:
        raw = raw.rstrip("\n")
        m = UNFINISHED.match(raw)
        if m:
            pending[m.group(1)] = m.group(1) + " " + m.group(2)
            continue
        m = RESUMED.match(raw)
        if m:
            raw = pending.pop(m.group(1), "") + m.group(2)
        m = CALL.match(raw)
        if m:
            yield m.group(2), m.group(3), int(m.group(4))


def requested(syscall, arguments):
    if syscall == "writev":
        return sum(int(n) for n in re.findall(r"iov_len=(\d+)", arguments))
    return int(arguments.rsplit(", ", 1)[1])


def main():
    with open(sys.argv[1], errors="replace") as f:
        made = list(calls(f))
    with open(sys.argv[2], "rb") as f:
        lines = f.read().splitlines(keepends=True)
    faults = []
    line, rest = 0, 0  # the line under way, and what of it is still to be written
    for syscall, arguments, result in made:
        if line >= len(lines):
            faults.append("a %s on standard output after the last line" % syscall)
            break
        asked = requested(syscall, arguments)
        want = rest or len(lines[line])
        if asked != want:
            what = "the rest of" if rest else "the whole of"
            faults.append("line %d (%r...): a %s of %d bytes where %s it is %d bytes"
                          % (line + 1, lines[line][:30], syscall, asked, what, want))
            break
        rest = want - max(result, 0)
        if rest == 0:
            line += 1
    else:
        if line < len(lines) or rest:
            faults.append("%d of %d lines seen written, %d bytes missing"
                          % (line, len(lines), rest))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
