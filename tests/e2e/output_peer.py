#!/usr/bin/env python3
"""A broker and the reader of the program's standard output in one, for the output cases.

It listens on 127.0.0.1:1883 (inside the caller's private network namespace), starts the program
with its standard output on a pipe that this script reads on a schedule of its own, and plays a
broker: CONNACK 0, a SUBACK granting QoS 1, the greeting echoed at QoS 0, then per mode:
  long   4.3 s after the greeting, one QoS 0 message of 256 KiB, while the reader pauses for 2 s
         across the end of the program's five-second window (the message leaves 0.7 s before
         it ends, time enough for its line to be under way on a loaded machine); with --trace
         the program runs under strace, which logs its writes there
  flood  right after the greeting, --count QoS 1 messages, with the pipe's write end set
         non-blocking and read slowly; every PUBACK must come once its message's line is
         in the pipe (the bytes read so far and those still in the pipe reach its end)
  late   4.3 s after the greeting, twelve QoS 0 messages of 1 MB, read at 1 MB/s: the lines
         that had not started when the window ended are not printed (two at the most)
and, with the output failing, 2,000 QoS 1 messages of 1,000 bytes right after the greeting,
where no PUBACK may come for a line that was not written, and the status must be 74:
  gone   SIGPIPE ignored, as a parent may leave it; the reader closes the pipe after 40 KB, with
         the program held stopped while it counts what the pipe still holds
  full   standard output on /dev/full, or on the file --out (a full file system's)
In DIR it leaves what the program wrote (stdout, stderr), "STATUS MILLISECONDS" (status), the
lines a correct run prints (expected) and one line per check that broke (appended to failures).
"""
import argparse
import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import time

TOPIC = b"test/topic"


def remaining_length(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def publish(payload, qos=0, packet_id=0):
    body = struct.pack(">H", len(TOPIC)) + TOPIC
    if qos:
        body += struct.pack(">H", packet_id)
    body += payload
    return bytes([0x30 | qos << 1]) + remaining_length(len(body)) + body


def message_line(payload):
    return b"Received message: " + payload + b" from topic: " + TOPIC + b"\n"


def take_packet(buf):
    """(type, body, rest) for the first whole packet in buf, or None."""
    length, shift = 0, 0
    for i in range(1, 5):
        if i >= len(buf):
            return None
        length |= (buf[i] & 0x7F) << shift
        shift += 7
        if not buf[i] & 0x80:
            end = i + 1 + length
            if len(buf) < end:
                return None
            return buf[0] >> 4, buf[i + 1:end], buf[end:]
    raise ValueError("malformed remaining length")


def wait_stopped(pid):
    """Whether every thread of `pid` is stopped, waiting for it up to 5 s."""
    until = time.monotonic() + 5
    while time.monotonic() < until:
        try:
            states = []
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            return False
        if states and all(state in ("T", "t") for state in states):
            return True
        time.sleep(0.005)
    return False


def trace_command(log):
    """strace logging the program's writes, for line_calls.py."""
    return ["strace", "-f", "-qq", "-s", "16", "-e", "trace=write,writev",
            "-o", log]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["long", "flood", "late", "gone", "full"])
    ap.add_argument("--out", default="/dev/full")
    ap.add_argument("--binary", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--greeting", default="hello, broker!")
    ap.add_argument("--trace", help="run the program under strace, its writes logged here")
    args = ap.parse_args()
    d = args.dir
    failures = open(os.path.join(d, "failures"), "a")

    def fail(text):
        failures.write(text + "\n")

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 1883))
    server.listen(4)
    server.settimeout(10)

    lost = args.mode in ("gone", "full")
    if args.mode == "full":
        rfd, wfd = None, os.open(args.out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    else:
        rfd, wfd = os.pipe()
    if args.mode == "flood":
        # On the open file description, which the program shares: as a parent may leave it.
        os.set_blocking(wfd, False)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("all_proxy", "no_proxy")}
    command = [args.binary]
    if args.trace:
        command = trace_command(args.trace) + command
        # LeakSanitizer stops the threads at the exit through ptrace, which strace already holds.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    start = time.monotonic()
    # Python ignores SIGPIPE and gives its children the default back, unless told otherwise.
    program = subprocess.Popen(command, stdout=wfd, stderr=open(os.path.join(d, "stderr"), "wb"),
                               stdin=subprocess.DEVNULL, env=env, restore_signals=args.mode != "gone")
    os.close(wfd)
    deadline = start + 30

    greeting = args.greeting.encode()
    fixed = [b"Connecting to broker ...\n", b"Connected to broker\n", message_line(greeting)]
    big = (b"0123456789abcdef" * 16384) if args.mode == "long" else b""
    huge = (b"0123456789abcdef" * 62500) if args.mode == "late" else b""
    if args.mode == "flood":
        flood = [b"flood %06d" % i for i in range(1, args.count + 1)]
    elif lost:
        flood = [b"lost %06d " % i + b"x" * 988 for i in range(1, 2001)]
    else:
        flood = []
    expected = fixed + ([message_line(big)] if big else []) + [message_line(p) for p in flood]
    expected.append(b"Disconnected\n")
    if not lost and not huge:
        with open(os.path.join(d, "expected"), "wb") as f:
            f.write(b"".join(expected))
    # Where each flood message's line ends in the output.
    ends, at = [], sum(len(x) for x in fixed)
    for p in flood:
        at += len(message_line(p))
        ends.append(at)

    out = bytearray()  # what the program wrote, as read so far
    conn, inbuf, outbuf = None, b"", bytearray()
    greeted = None  # when the greeting arrived
    big_sent = False
    pause = (0.0, 0.0)  # the reader reads nothing in this interval
    next_read = 0.0
    pubacks = 0
    acked = []  # the PUBACKs' identifiers
    cut_at = None  # where the output was cut: what the program had written when the reader left
    huge_sent = False
    late = []
    pipe_open = rfd is not None
    try:
        # A program whose first line fails ends before it connects.
        server.settimeout(0.1)
        while conn is None and time.monotonic() < start + 10 and (not lost or program.poll() is None):
            try:
                conn, _ = server.accept()
            except socket.timeout:
                pass
        if conn is None and args.mode != "full":
            fail("the program never connected")
        if conn is not None:
            conn.setblocking(False)
    except OSError as e:
        fail("accept failed: %s" % e)

    while (pipe_open or (lost and program.poll() is None)) and time.monotonic() < deadline:
        now = time.monotonic()
        if args.mode == "late" and greeted is not None and not huge_sent and now >= greeted + 4.3:
            for _ in range(12):
                outbuf += publish(huge)
            huge_sent = True
        if args.mode == "long" and greeted is not None and not big_sent and now >= greeted + 4.2:
            pause = (now, now + 2.0)
        if args.mode == "long" and greeted is not None and not big_sent and now >= greeted + 4.3:
            outbuf += publish(big)
            big_sent = True
        readable = pipe_open and now >= next_read and not (pause[0] <= now < pause[1])
        rlist = [rfd] if readable else []
        wlist = []
        if conn is not None:
            rlist.append(conn)
            if outbuf:
                wlist.append(conn)
        wake = [deadline, pause[1] if now < pause[1] else deadline, next_read if next_read > now else deadline,
                now + 0.1]
        if greeted is not None and not big_sent and args.mode == "long":
            wake.append(greeted + 4.2)
        r, w, _ = select.select(rlist, wlist, [], max(0.0, min(wake) - now))
        if rfd in r:
            chunk = os.read(rfd, 4096 if args.mode in ("flood", "gone") else 65536)
            if not chunk:
                pipe_open = False
            out += chunk
            if args.mode in ("flood", "gone"):
                next_read = time.monotonic() + 0.003
            if args.mode == "late" and huge_sent:
                next_read = time.monotonic() + 0.064  # 1 MB/s
            if args.mode == "gone" and len(out) >= 40000:
                # What is still in the pipe was written too; the rest of the output is lost. The
                # program is held stopped meanwhile, so that no line gets in between the count
                # and the close.
                os.kill(program.pid, signal.SIGSTOP)
                if not wait_stopped(program.pid):
                    fail("the program did not stop for the reader's leaving")
                cut_at = len(out) + struct.unpack("i", fcntl.ioctl(rfd, termios.FIONREAD, b"\0\0\0\0"))[0]
                os.close(rfd)
                rfd, pipe_open = None, False
                os.kill(program.pid, signal.SIGCONT)
        if conn is not None and conn in w:
            try:
                sent = conn.send(outbuf)
                del outbuf[:sent]
            except BlockingIOError:
                pass
            except OSError:
                outbuf.clear()
        if conn is not None and conn in r:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                conn.close()
                conn = None
                continue
            inbuf += data
            while True:
                taken = take_packet(inbuf)
                if taken is None:
                    break
                kind, body, inbuf = taken
                if kind == 1:  # CONNECT
                    outbuf += b"\x20\x02\x00\x00"
                elif kind == 8:  # SUBSCRIBE: grant QoS 1
                    outbuf += b"\x90\x03" + body[:2] + b"\x01"
                elif kind == 3 and greeted is None:  # the greeting: echoed, then the flood
                    greeted = time.monotonic()
                    outbuf += publish(greeting)
                    for i, p in enumerate(flood):
                        outbuf += publish(p, 1, i + 1)
                elif kind == 4:  # PUBACK
                    packet_id = struct.unpack(">H", body[:2])[0]
                    pubacks += 1
                    acked.append(packet_id)
                    if rfd is None:
                        continue  # judged once the program has ended: the output is a file, or gone
                    written = len(out) + struct.unpack(
                        "i", fcntl.ioctl(rfd, termios.FIONREAD, b"\0\0\0\0"))[0]
                    if 1 <= packet_id <= len(ends) and written < ends[packet_id - 1] and len(late) < 5:
                        late.append("PUBACK %d came when %d bytes of output were written; its line ends at %d"
                                    % (packet_id, written, ends[packet_id - 1]))

    try:
        status = program.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        program.kill()
        status = program.wait()
        fail("the program did not end within 30 s")
    elapsed = int((time.monotonic() - start) * 1000)
    # Whatever is left after the program ended.
    if rfd is not None:
        os.set_blocking(rfd, False)
        try:
            while True:
                chunk = os.read(rfd, 65536)
                if not chunk:
                    break
                out += chunk
        except BlockingIOError:
            pass
    if args.mode == "full" and args.out != "/dev/full":
        with open(args.out, "rb") as f:
            out = bytearray(f.read())
        cut_at = len(out)
    with open(os.path.join(d, "stdout"), "wb") as f:
        f.write(out)
    if lost:
        # What got out must be the start of a normal run's output, a line cut at the most.
        # "Connected to broker" comes from a task of the client's own, in no fixed place.
        connected = b"Connected to broker\n"
        whole = b"".join(x for x in expected if x != connected)
        if not whole.startswith(bytes(out).replace(connected, b"", 1)):
            fail("the output is not the start of the expected lines")
        if cut_at is not None:
            never = [i for i in acked if 1 <= i <= len(ends) and ends[i - 1] > cut_at]
            if never:
                fail("%d PUBACKs for lines never written, the first for %d (its line ends at %d, the "
                     "output at %d)" % (len(never), never[0], ends[never[0] - 1], cut_at))
        elif acked:
            fail("%d PUBACKs, and not one line was written" % len(acked))
        # The lines before the cut are checked above; compare those alone.
        with open(os.path.join(d, "expected"), "wb") as f:
            f.write(bytes(out[:out.rfind(b"\n") + 1]))
    if huge:
        lines = out.split(b"\n")
        started = sum(1 for line in lines if line.startswith(b"Received message: 0123"))
        if started > 2:
            fail("%d of the twelve 1 MB lines were printed: those not started by the end must not be" % started)
        with open(os.path.join(d, "expected"), "wb") as f:
            f.write(b"".join(fixed + [message_line(huge)] * started + [b"Disconnected\n"]))
        if not huge_sent:
            fail("the 1 MB messages were never sent")
    with open(os.path.join(d, "status"), "w") as f:
        f.write("%d %d\n" % (status, elapsed))
    for text in late:
        fail(text)
    if flood and not lost and pubacks != len(flood):
        fail("%d PUBACKs for %d messages" % (pubacks, len(flood)))
    if args.mode == "long" and not big_sent:
        fail("the long message was never sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
