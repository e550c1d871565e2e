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
In DIR it leaves what the program wrote (stdout, stderr), "STATUS MILLISECONDS" (status), the
lines a correct run prints (expected) and one line per check that broke (appended to failures).
"""
import argparse
import fcntl
import os
import select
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


def trace_command(log):
    """strace logging the program's writes, for line_calls.py."""
    return ["strace", "-f", "-qq", "-s", "16", "-e", "trace=write,writev",
            "-o", log]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["long", "flood"])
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
    program = subprocess.Popen(command, stdout=wfd, stderr=open(os.path.join(d, "stderr"), "wb"),
                               stdin=subprocess.DEVNULL, env=env)
    os.close(wfd)
    deadline = start + 30

    greeting = args.greeting.encode()
    fixed = [b"Connecting to broker ...\n", b"Connected to broker\n", message_line(greeting)]
    big = (b"0123456789abcdef" * 16384) if args.mode == "long" else b""
    flood = [b"flood %06d" % i for i in range(1, args.count + 1)] if args.mode == "flood" else []
    expected = fixed + ([message_line(big)] if big else []) + [message_line(p) for p in flood]
    expected.append(b"Disconnected\n")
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
    late = []
    pipe_open = True
    try:
        conn, _ = server.accept()
        conn.setblocking(False)
    except socket.timeout:
        fail("the program never connected")

    while pipe_open and time.monotonic() < deadline:
        now = time.monotonic()
        if args.mode == "long" and greeted is not None and not big_sent and now >= greeted + 4.2:
            pause = (now, now + 2.0)
        if args.mode == "long" and greeted is not None and not big_sent and now >= greeted + 4.3:
            outbuf += publish(big)
            big_sent = True
        readable = now >= next_read and not (pause[0] <= now < pause[1])
        rlist = [rfd] if readable else []
        wlist = []
        if conn is not None:
            rlist.append(conn)
            if outbuf:
                wlist.append(conn)
        wake = [deadline, pause[1] if now < pause[1] else deadline, next_read if next_read > now else deadline]
        if greeted is not None and not big_sent and args.mode == "long":
            wake.append(greeted + 4.2)
        r, w, _ = select.select(rlist, wlist, [], max(0.0, min(wake) - now))
        if rfd in r:
            chunk = os.read(rfd, 4096 if args.mode == "flood" else 65536)
            if not chunk:
                pipe_open = False
            out += chunk
            if args.mode == "flood":
                next_read = time.monotonic() + 0.003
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
    os.set_blocking(rfd, False)
    try:
        while True:
            chunk = os.read(rfd, 65536)
            if not chunk:
                break
            out += chunk
    except BlockingIOError:
        pass
    with open(os.path.join(d, "stdout"), "wb") as f:
        f.write(out)
    with open(os.path.join(d, "status"), "w") as f:
        f.write("%d %d\n" % (status, elapsed))
    for text in late:
        fail(text)
    if flood and pubacks != len(flood):
        fail("%d PUBACKs for %d messages" % (pubacks, len(flood)))
    if args.mode == "long" and not big_sent:
        fail("the long message was never sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
