// Just enough MQTT 3.1.1 framing for the benchmark's own tools: building CONNECT, SUBSCRIBE and
// PUBLISH packets into a byte buffer, and cutting a read buffer into whole packets, on the
// reference clients' framing (ref_wire.h). The tools are deliberately independent of the client
// library they measure, so that a fault there cannot flatter or spoil the yardsticks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "ref_wire.h"

namespace bench {

inline constexpr std::string_view kTopic = "test/topic";
inline constexpr uint16_t kPort = 1883;

inline double monoSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void putRemainingLength(std::string& out, size_t n) {
  do {
    auto byte = static_cast<uint8_t>(n % 128);
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n > 0);
}

inline void putString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.append(s);
}

inline void putConnect(std::string& out, std::string_view clientId) {
  std::string body;
  putString(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);
  body.push_back(30);  // keep alive, seconds
  putString(body, clientId);
  out.push_back(0x10);
  putRemainingLength(out, body.size());
  out.append(body);
}

inline void putSubscribe(std::string& out, uint16_t id, std::string_view filter, uint8_t qos) {
  std::string body;
  body.push_back(static_cast<char>(id >> 8));
  body.push_back(static_cast<char>(id & 0xff));
  putString(body, filter);
  body.push_back(static_cast<char>(qos));
  out.push_back(static_cast<char>(0x82));
  putRemainingLength(out, body.size());
  out.append(body);
}

// QoS 0, no retain, no packet identifier.
inline void putPublish(std::string& out, std::string_view topic, std::string_view payload) {
  out.push_back(0x30);
  putRemainingLength(out, 2 + topic.size() + payload.size());
  putString(out, topic);
  out.append(payload);
}

// One packet found at the front of a buffer.
struct Frame {
  uint8_t header = 0;
  const char* body = nullptr;
  size_t bodyLength = 0;
  size_t totalLength = 0;  // fixed header included
};

// 1: a whole packet is at `data`; 0: more bytes are needed; -1: the length field is malformed.
// A packet too large for the caller's buffer still parses its header, so the caller can skip it.
inline int parseFrame(const char* data, size_t n, Frame& f) {
  ref::Frame head{};
  if (int r = ref::frameAt(data, n, head); r != 1) return r;
  f.header = head.header;
  f.body = data + head.bodyAt;
  f.bodyLength = head.bodyLength;
  f.totalLength = head.total;
  return n >= f.totalLength ? 1 : 0;
}

// Writes all of `data`; false on an error (errno kept).
inline bool writeAll(int fd, const char* data, size_t n) { return ref::sendAll(fd, data, n); }

inline sockaddr_in loopback1883() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// -1 on failure (errno kept).
inline int dialBroker() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback1883();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The flood's payload: 32 bytes that carry their sequence number, so a reader of the output can
// tell lost and reordered messages apart. Layout: "flood " + 10 digits + " " + 15 'x'.
inline constexpr size_t kFloodPayloadSize = 32;
inline constexpr size_t kFloodDigitsAt = 6;

inline void putFloodPayload(char* p, uint32_t seq) {
  std::memcpy(p, "flood 0000000000 xxxxxxxxxxxxxxx", kFloodPayloadSize);
  for (size_t i = kFloodDigitsAt + 10; i > kFloodDigitsAt; --i) {
    p[i - 1] = static_cast<char>('0' + seq % 10);
    seq /= 10;
  }
}

// The whole flood, pre-built: `count` QoS 0 PUBLISH packets on the topic, numbered from 0, each
// payload `payloadSize` bytes (at least kFloodPayloadSize; the number leads, 'x' fills the rest).
inline std::string buildFlood(uint32_t count, size_t payloadSize = kFloodPayloadSize) {
  if (payloadSize < kFloodPayloadSize) payloadSize = kFloodPayloadSize;
  std::string one;
  putPublish(one, kTopic, std::string(payloadSize, 'x'));
  std::string all;
  all.resize(one.size() * count);
  size_t payloadAt = one.size() - payloadSize;
  for (uint32_t i = 0; i < count; ++i) {
    char* p = all.data() + static_cast<size_t>(i) * one.size();
    std::memcpy(p, one.data(), one.size());
    putFloodPayload(p + payloadAt, i);
  }
  return all;
}

}  // namespace bench
