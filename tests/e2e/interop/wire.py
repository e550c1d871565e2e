#!/usr/bin/env python3
"""Writes down the MQTT packets that cross port 1883 on the loopback interface.

Meant for a private network namespace that holds one broker and one client: it reads every frame
on `lo` through a packet socket, puts each TCP connection's two byte streams back together and
prints one line per MQTT packet, in the order they went over the wire:

    1 > CONNECT MQTT 4 flags 2 keep-alive 30 client mqtt-smoke-cli
    1 < CONNACK 5

The number is the connection's place among those opened since the start (connections already
open then are left out), ">" is client to broker and "<" broker to client. It creates READY once
it is capturing, and ends on SIGTERM after writing down what was already captured. Needs root
(CAP_NET_RAW) in the namespace.
"""
import argparse
import select
import signal
import socket
import struct
import sys

PORT = 1883
ETH_P_ALL = 0x0003
NAMES = {1: "CONNECT", 2: "CONNACK", 3: "PUBLISH", 4: "PUBACK", 5: "PUBREC", 6: "PUBREL",
         7: "PUBCOMP", 8: "SUBSCRIBE", 9: "SUBACK", 10: "UNSUBSCRIBE", 11: "UNSUBACK",
         12: "PINGREQ", 13: "PINGRESP", 14: "DISCONNECT"}


def text(data):
    return data.decode("utf-8", "backslashreplace")


def field(body, at):
    """The length-prefixed string at `at` and the offset after it."""
    (n,) = struct.unpack_from("!H", body, at)
    return body[at + 2:at + 2 + n], at + 2 + n


def describe(kind, flags, body):
    name = NAMES.get(kind, f"type {kind}")
    try:
        if kind == 1:
            proto, at = field(body, 0)
            level, cflags, keep = body[at], body[at + 1], struct.unpack_from("!H", body, at + 2)[0]
            client, _ = field(body, at + 4)
            return (f"{name} {text(proto)} {level} flags {cflags} keep-alive {keep}"
                    f" client {text(client)}")
        if kind == 2:
            return f"{name} {body[1]}" + (" session-present" if body[0] & 1 else "")
        if kind == 3:
            qos = (flags >> 1) & 3
            topic, at = field(body, 0)
            if qos:
                at += 2
            return f"{name} q{qos} r{flags & 1} {text(topic)} {text(body[at:])}"
        if kind == 8:
            at, subs = 2, []
            while at < len(body):
                topic, at = field(body, at)
                subs.append(f"{text(topic)} q{body[at]}")
                at += 1
            return f"{name} " + ", ".join(subs)
        if kind == 9:
            return f"{name} " + " ".join(str(code) for code in body[2:])
    except (IndexError, struct.error):
        return f"{name} malformed {body.hex()}"
    return name


class Stream:
    """One direction of one connection: bytes in sequence order, cut into MQTT packets."""

    def __init__(self, seq):
        self.next_seq, self.data = seq, b""

    def add(self, seq, payload):
        skip = (self.next_seq - seq) & 0xFFFFFFFF
        if skip >= 0x80000000:  # a hole: a frame the capture never saw
            return False
        if skip < len(payload):  # a retransmission only adds what is new
            self.data += payload[skip:]
            self.next_seq = (seq + len(payload)) & 0xFFFFFFFF
        return True

    def packets(self):
        while len(self.data) >= 2:
            length, shift, at = 0, 0, 1
            while True:
                if at >= len(self.data) or at > 4:
                    return
                length |= (self.data[at] & 0x7F) << shift
                shift += 7
                at += 1
                if not self.data[at - 1] & 0x80:
                    break
            if len(self.data) < at + length:
                return
            first, body = self.data[0], self.data[at:at + length]
            self.data = self.data[at + length:]
            yield describe(first >> 4, first & 0x0F, body)


def run(ready):
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("lo", 0))
    open(ready, "w").close()
    conns = {}  # client port -> [number, client-to-broker Stream, broker-to-client Stream]
    while True:
        if not select.select([sock], [], [], 0 if stopping else 0.05)[0]:
            if stopping:
                return
            continue
        frame, (_, _, pkttype, _, _) = sock.recvfrom(1 << 16)
        # Loopback frames show up twice, leaving and arriving: keep the arriving copy.
        if pkttype == socket.PACKET_OUTGOING or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        ip = frame[14:]
        total, ihl = struct.unpack_from("!H", ip, 2)[0], (ip[0] & 0x0F) * 4
        sport, dport, seq = struct.unpack_from("!HHI", ip, ihl)
        offset, tcp_flags = (ip[ihl + 12] >> 4) * 4, ip[ihl + 13]
        payload = ip[ihl + offset:total]
        if PORT not in (sport, dport):
            continue
        to_broker = dport == PORT
        client = sport if to_broker else dport
        syn, ack = tcp_flags & 0x02, tcp_flags & 0x10
        if syn and not ack and to_broker:
            conns[client] = [len(conns) + 1, Stream(seq + 1), None]
            continue
        conn = conns.get(client)
        if conn is None:
            continue
        if syn and ack:
            conn[2] = Stream(seq + 1)
            continue
        stream = conn[1] if to_broker else conn[2]
        if not payload or stream is None:
            continue
        if not stream.add(seq, payload):
            print(f"{conn[0]} {'>' if to_broker else '<'} (bytes missing from the capture)")
        for line in stream.packets():
            print(f"{conn[0]} {'>' if to_broker else '<'} {line}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ready", required=True, help="file to create once capturing")
    run(parser.parse_args().ready)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
