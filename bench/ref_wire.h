// What the reference clients share: the run's fixed values, their few packets, cutting a read
// buffer into packets, and the line and acknowledgement of a PUBLISH. Unlike wire.h it uses
// nothing of libstdc++, so that a reference client has no C++ library to start up; like wire.h
// it is independent of the client library the references are held against.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ref {

// The program's greeting, byte for byte (bench/run.sh checks it against mqtt.cpp).
inline constexpr char kGreeting[] = "hello, broker!";
inline constexpr size_t kGreetingSize = sizeof kGreeting - 1;
static_assert(kGreetingSize == 14);

inline constexpr char kTopic[] = "test/topic";
inline constexpr size_t kTopicSize = sizeof kTopic - 1;

// Packets larger than this are skipped, not buffered: a reader's memory stays fixed.
inline constexpr size_t kBufferSize = 256 * 1024;
// Room for the longest line: a packet's body and the line's fixed words.
inline constexpr size_t kLineSize = kBufferSize + 64;

inline bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline void say(const char* text) { sendAll(STDOUT_FILENO, text, strlen(text)); }

// A TCP connection to 127.0.0.1:port with no-delay on, or -1.
inline int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline size_t putString(char* p, const char* s, size_t n) {
  p[0] = static_cast<char>(n >> 8);
  p[1] = static_cast<char>(n & 0xff);
  memcpy(p + 2, s, n);
  return n + 2;
}

// The three packets of a run, each small enough for a one-byte remaining length; `out` has
// room for 64 bytes. Each returns the packet's size.
inline size_t putConnect(char* out, const char* clientId) {
  size_t n = 0;
  out[n++] = 0x10;
  size_t lengthAt = n++;
  n += putString(out + n, "MQTT", 4);
  out[n++] = 4;     // level 3.1.1
  out[n++] = 0x02;  // clean session
  out[n++] = 0;
  out[n++] = 30;  // keep alive
  n += putString(out + n, clientId, strlen(clientId));
  out[lengthAt] = static_cast<char>(n - 2);
  return n;
}

inline size_t putSubscribe(char* out) {  // packet identifier 1, "test/topic" at QoS 1
  size_t n = 0;
  out[n++] = static_cast<char>(0x82);
  size_t lengthAt = n++;
  out[n++] = 0;
  out[n++] = 1;
  n += putString(out + n, kTopic, kTopicSize);
  out[n++] = 1;
  out[lengthAt] = static_cast<char>(n - 2);
  return n;
}

inline size_t putGreeting(char* out) {  // QoS 0, no retain
  size_t n = 0;
  out[n++] = 0x30;
  out[n++] = static_cast<char>(2 + kTopicSize + kGreetingSize);
  n += putString(out + n, kTopic, kTopicSize);
  memcpy(out + n, kGreeting, kGreetingSize);
  return n + kGreetingSize;
}

// Reads the fixed header at the front of the buffer. 1: header read (the body may still be
// incomplete: compare `total` with what is buffered); 0: need more; -1: broken length.
struct Frame {
  uint8_t header;
  size_t bodyAt, bodyLength, total;
};
inline int frameAt(const char* p, size_t n, Frame& f) {
  size_t length = 0, multiplier = 1, i = 1;
  for (;; ++i) {
    if (i > 4) return -1;
    if (i >= n) return 0;
    auto b = static_cast<uint8_t>(p[i]);
    length += (b & 0x7fu) * multiplier;
    multiplier *= 128;
    if ((b & 0x80) == 0) break;
  }
  f.header = static_cast<uint8_t>(p[0]);
  f.bodyAt = i + 1;
  f.bodyLength = length;
  f.total = i + 1 + length;
  return 1;
}

// Hands each whole packet at the front of `buf` (`have` bytes) to packet(header, body, size) and
// moves a partial one to the front. A packet too large for kBufferSize is passed over: `skip`
// is what is still to come of it, for keepRead to drop. False for a broken length.
template <class OnPacket>
bool cutPackets(char* buf, size_t& have, size_t& skip, OnPacket&& packet) {
  size_t at = 0;
  bool ok = true;
  Frame f{};
  while (at < have) {
    int r = frameAt(buf + at, have - at, f);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    if (f.total > kBufferSize) {
      skip = f.total - (have - at);
      at = have;
      break;
    }
    if (f.total > have - at) break;
    packet(f.header, buf + at + f.bodyAt, f.bodyLength);
    at += f.total;
  }
  if (at > 0) {
    memmove(buf, buf + at, have - at);
    have -= at;
  }
  return ok;
}

// Adds `got` bytes just read at buf + have to what is buffered, less what `skip` passes over.
inline int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads into `buf` until a packet of type `want` (in the high nibble) has been seen, within 10 s;
// the packets before it, and it, are dropped. `wait(ms)` waits that long at most for something
// to read (false: nothing came), `readSome(at, n)` reads it (0 or less: the stream is over).
template <class Wait, class Read>
bool awaitPacket(char* buf, size_t& have, uint8_t want, Wait&& wait, Read&& readSome) {
  const int64_t deadline = nowMs() + 10000;
  for (;;) {
    Frame f{};
    while (have > 0 && frameAt(buf, have, f) == 1 && f.total <= have) {
      const bool match = (f.header >> 4) == want;
      memmove(buf, buf + f.total, have - f.total);
      have -= f.total;
      if (match) return true;
    }
    const int left = static_cast<int>(deadline - nowMs());
    if (left <= 0 || !wait(left)) return false;
    const ssize_t r = readSome(buf + have, kBufferSize - have);
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
  }
}

inline void keepRead(char* buf, size_t& have, size_t got, size_t& skip) {
  if (skip > 0) {
    size_t drop = got < skip ? got : skip;
    skip -= drop;
    memmove(buf + have, buf + have + drop, got - drop);
    got -= drop;
  }
  have += got;
}

// One PUBLISH's body turned into its line, in `line` (kLineSize bytes), and the acknowledgement
// its QoS calls for, in `ack`. False for a body too short for what its header says.
struct Delivery {
  size_t lineSize;
  char ack[4];
  size_t ackSize;  // 0 at QoS 0
};
inline bool deliver(uint8_t header, const char* body, size_t n, char* line, Delivery& d) {
  if (n < 2) return false;
  size_t topicLength =
      (static_cast<size_t>(static_cast<uint8_t>(body[0])) << 8) | static_cast<uint8_t>(body[1]);
  size_t at = 2 + topicLength;
  unsigned qos = (header >> 1) & 3u;
  if (at > n) return false;
  d.ackSize = 0;
  if (qos > 0) {
    if (at + 2 > n) return false;
    d.ack[0] = static_cast<char>(qos == 1 ? 0x40 : 0x50);  // PUBACK, or PUBREC at QoS 2
    d.ack[1] = 2;
    d.ack[2] = body[at];
    d.ack[3] = body[at + 1];
    d.ackSize = 4;
    at += 2;
  }
  static constexpr char kHead[] = "Received message: ";
  static constexpr char kMid[] = " from topic: ";
  char* l = line;
  memcpy(l, kHead, sizeof kHead - 1);
  l += sizeof kHead - 1;
  memcpy(l, body + at, n - at);
  l += n - at;
  memcpy(l, kMid, sizeof kMid - 1);
  l += sizeof kMid - 1;
  memcpy(l, body + 2, topicLength);
  l += topicLength;
  *l++ = '\n';
  d.lineSize = static_cast<size_t>(l - line);
  return true;
}

}  // namespace ref
