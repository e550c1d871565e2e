#!/usr/bin/env python3
"""A broker that misbehaves on purpose, for end-to-end runs of the built program.

It listens on 127.0.0.1:1883 (inside the caller's private network namespace) and logs, one line
each, the packets it receives with the seconds since the first connection was accepted:
  silent  answer CONNECT with CONNACK 0, then read and never answer anything again
  reset   answer CONNECT, SUBSCRIBE; on the greeting's PUBLISH reset the connection; answer
          the reconnection's CONNECT and then stay quiet
  mute    accept connections and never answer anything: a port that takes TCP but not MQTT
  late    answer CONNECT, SUBSCRIBE; echo the greeting's PUBLISH and close the connection; read
          the reconnection's CONNECT but hold its CONNACK until SIGUSR1 comes
  slowest the longest run the program can have: the MQTT 3.1.1 CONNECT is never answered, the
          3.1 one only after --connack-delay seconds, the SUBSCRIBE only after --suback-delay
          seconds; then the greeting is echoed; pings are answered throughout
  subackless  as slowest, but the SUBSCRIBE is never answered
  taken   answer CONNECT and SUBSCRIBE, echo the greeting, then close the connection as a broker
          does when another client connects with the same identifier; answer the
          reconnection's CONNECT and its pings
It ends by itself after --lifetime seconds.
"""
import argparse
import signal
import socket
import struct
import sys
import time

NAMES = {1: "CONNECT", 3: "PUBLISH", 8: "SUBSCRIBE", 12: "PINGREQ", 14: "DISCONNECT"}


def remaining_length(n):
    out = b""
    while True:
        byte, n = n & 0x7F, n >> 7
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def read_packet(conn):
    first = conn.recv(1)
    if not first:
        return None, None
    length, shift = 0, 0
    for _ in range(4):
        b = conn.recv(1)
        if not b:
            return None, None
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None, None
        body += chunk
    return first[0] >> 4, body


def answer_pings_until(conn, until, log, start):
    """Holds back the answer the caller owes until UNTIL, answering PINGREQs meanwhile: the
    broker is slow, not dead, so the client's keep-alive must find it alive."""
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return
        conn.settimeout(left)
        try:
            kind, _ = read_packet(conn)
        except socket.timeout:
            return
        if kind is None:
            return
        log.write("%.3f %s\n" % (time.monotonic() - start, NAMES.get(kind, str(kind))))
        if kind == 12:
            conn.sendall(b"\xd0\x00")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["silent", "reset", "mute", "late", "slowest", "subackless",
                                     "taken"])
    ap.add_argument("--log", required=True)
    ap.add_argument("--lifetime", type=float, default=90)
    ap.add_argument("--connack-delay", type=float, default=0)
    ap.add_argument("--suback-delay", type=float, default=0)
    args = ap.parse_args()

    # Blocked from the start, so that a SIGUSR1 sent early waits for sigtimedwait.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 1883))
    server.listen(8)
    server.settimeout(args.lifetime)
    log = open(args.log, "w", buffering=1)
    start = None
    end = time.monotonic() + args.lifetime
    sessions = 0  # connections that sent CONNECT; port probes do not count
    while time.monotonic() < end:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            break
        if start is None:
            start = time.monotonic()
        conn.settimeout(max(0.1, end - time.monotonic()))
        log.write("%.3f accept\n" % (time.monotonic() - start))
        try:
            while True:
                kind, body = read_packet(conn)
                if kind is None:
                    log.write("%.3f closed\n" % (time.monotonic() - start))
                    break
                name = NAMES.get(kind, str(kind))
                if kind == 1:  # with the protocol's name: MQTT for 3.1.1, MQIsdp for 3.1
                    name += " " + body[2:2 + int.from_bytes(body[:2], "big")].decode("latin-1")
                log.write("%.3f %s\n" % (time.monotonic() - start, name))
                slow = args.mode in ("slowest", "subackless")
                if kind == 1:
                    sessions += 1
                    if slow and sessions == 1:
                        continue
                    if slow:
                        time.sleep(args.connack_delay)
                        log.write("%.3f CONNACK\n" % (time.monotonic() - start))
                    if args.mode == "late" and sessions > 1:
                        signal.sigtimedwait({signal.SIGUSR1}, max(0.1, end - time.monotonic()))
                        log.write("%.3f connack\n" % (time.monotonic() - start))
                    if args.mode != "mute":
                        conn.sendall(b"\x20\x02\x00\x00")
                elif slow and kind == 8:
                    if args.mode == "slowest":
                        answer_pings_until(conn, time.monotonic() + args.suback_delay, log, start)
                        conn.settimeout(max(0.1, end - time.monotonic()))
                        conn.sendall(b"\x90\x03" + body[:2] + b"\x01")
                        log.write("%.3f SUBACK\n" % (time.monotonic() - start))
                elif args.mode == "taken" and kind == 8 and sessions == 1:
                    conn.sendall(b"\x90\x03" + body[:2] + b"\x01")
                elif (slow or args.mode == "taken") and kind == 12:
                    conn.sendall(b"\xd0\x00")
                elif (slow or args.mode == "taken") and kind == 3:
                    # The greeting back, as QoS 0 carries it.
                    conn.sendall(b"\x30" + remaining_length(len(body)) + body)
                    if args.mode == "taken" and sessions == 1:
                        time.sleep(0.2)
                        conn.close()
                        log.write("%.3f taken over\n" % (time.monotonic() - start))
                        break
                elif kind == 8 and args.mode in ("reset", "late") and sessions == 1:
                    packet_id = body[:2]
                    conn.sendall(b"\x90\x03" + packet_id + b"\x01")
                elif kind == 3 and args.mode == "late" and sessions == 1:
                    # The greeting is short: its remaining length fits in one byte.
                    conn.sendall(bytes([0x30, len(body)]) + body)
                    conn.close()
                    log.write("%.3f echoed and closed\n" % (time.monotonic() - start))
                    break
                elif kind == 3 and args.mode == "reset" and sessions == 1:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    conn.close()
                    log.write("%.3f reset\n" % (time.monotonic() - start))
                    break
        except (socket.timeout, OSError):
            pass
        try:
            conn.close()
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
