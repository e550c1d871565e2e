// A fake broker for the direct flood: the ceiling a client reaches with no real broker in the
// way. It listens on 127.0.0.1:1883, answers CONNECT with CONNACK 0 and SUBSCRIBE with a SUBACK,
// and when a PUBLISH arrives (the client's greeting, or a mosquitto_pub on a second connection)
// it sends that greeting back to the subscriber and then writes N pre-built QoS 0 PUBLISH
// packets of 32 bytes on "test/topic" to it, in large writes, as fast as the reader takes them.
// After the flood it answers nothing more and ends when the subscriber closes. With a payload
// size, the packets carry that many bytes each: one large message is a flood of one.
//
// Or, with a storm named, it is a hostile broker for 5 s after the greeting's echo instead:
//   pubrel  PUBRELs as fast as the subscriber takes them, while it reads nothing of what the
//           subscriber answers
//   qos2    QoS 2 messages of payload_bytes, never released (no PUBREL), reading and dropping
//           the subscriber's PUBRECs
//
//   flood_broker [count] [timeout_seconds] [payload_bytes] [storm]   (defaults 2000000, 60, 32)
//
// Its own figures go to standard error as one line of key=value pairs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire.h"

namespace {

struct Conn {
  int fd = -1;
  std::string in;
};

constexpr size_t kWriteChunk = 1 << 20;
constexpr double kStormSeconds = 5.0;

// The storm's bytes for one round: PUBRELs, or QoS 2 messages, with identifiers that run on.
std::string stormChunk(bool pubrels, size_t payloadSize, uint32_t& nextId) {
  std::string out;
  const int packets = pubrels ? 16384 : 1;
  for (int i = 0; i < packets; ++i) {
    const auto id = static_cast<uint16_t>(nextId++ % 65535 + 1);
    if (pubrels) {
      out += "\x62\x02";
    } else {
      out.push_back('\x34');
      bench::putRemainingLength(out, 2 + bench::kTopic.size() + 2 + payloadSize);
      bench::putString(out, bench::kTopic);
    }
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xff));
    if (!pubrels) out.append(payloadSize, 'q');
  }
  return out;
}

// Writes storm chunks for kStormSeconds without ever blocking past it; reads and drops what the
// subscriber sends meanwhile when `reads`.
void storm(int fd, bool pubrels, size_t payloadSize) {
  const double until = bench::monoSeconds() + kStormSeconds;
  uint32_t nextId = 0;
  std::string chunk = stormChunk(pubrels, payloadSize, nextId);
  size_t at = 0;
  size_t rounds = 0;
  for (double now = bench::monoSeconds(); now < until; now = bench::monoSeconds()) {
    pollfd p{fd, static_cast<short>(POLLOUT | (pubrels ? 0 : POLLIN)), 0};
    if (::poll(&p, 1, static_cast<int>((until - now) * 1000) + 1) <= 0) continue;
    if (p.revents & POLLIN) {
      char sink[65536];
      if (::read(fd, sink, sizeof sink) <= 0) break;
    }
    if (!(p.revents & POLLOUT)) continue;
    ssize_t w = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) break;
    at += static_cast<size_t>(w);
    if (at == chunk.size()) {
      ++rounds;
      at = 0;
      chunk = stormChunk(pubrels, payloadSize, nextId);
    }
  }
  std::fprintf(stderr, "feeder_storm_rounds=%zu feeder_storm_bytes=%zu\n", rounds,
               rounds * chunk.size() + at);
}

}  // namespace

int main(int argc, char** argv) {
  auto count = static_cast<uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2'000'000);
  int timeoutSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  size_t payloadSize =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : size_t{bench::kFloodPayloadSize};
  const std::string stormName = argc > 4 ? argv[4] : "";
  if (!stormName.empty() && stormName != "pubrel" && stormName != "qos2") {
    std::fprintf(stderr, "flood_broker: unknown storm %s (pubrel or qos2)\n", stormName.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  alarm(static_cast<unsigned>(timeoutSeconds));  // a stuck run ends instead of stalling

  // Built before listening, so that building costs the flood nothing.
  std::string flood = stormName.empty() ? bench::buildFlood(count, payloadSize) : std::string();

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = bench::loopback1883();
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 8) != 0) {
    std::perror("flood_broker: bind 127.0.0.1:1883");
    return 1;
  }
  std::fprintf(stderr, "flood_broker: listening\n");

  std::vector<Conn> conns;
  int subscriber = -1;
  std::string greeting;  // the PUBLISH that starts the flood, echoed first as a QoS 0 packet
  bool triggered = false;
  while (!triggered) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && conns.size() < 8) conns.push_back({fd, {}});
    }
    for (size_t i = 0; i < conns.size() && !triggered; ++i) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[i];
      char buf[4096];
      ssize_t r = ::read(c.fd, buf, sizeof buf);
      if (r <= 0) {
        if (c.fd == subscriber) subscriber = -1;
        ::close(c.fd);
        conns.erase(conns.begin() + static_cast<long>(i));
        break;  // fds no longer lines up with conns
      }
      c.in.append(buf, static_cast<size_t>(r));
      bench::Frame f;
      while (bench::parseFrame(c.in.data(), c.in.size(), f) == 1) {
        std::string reply;
        switch (f.header >> 4) {
          case 1:  // CONNECT
            reply.assign("\x20\x02\x00\x00", 4);
            break;
          case 8:  // SUBSCRIBE: grant at most QoS 1, one code per filter
            if (f.bodyLength >= 2) {
              std::string codes;
              size_t at = 2;
              while (at + 2 <= f.bodyLength) {  // filter length, filter, requested QoS
                size_t len = (static_cast<size_t>(static_cast<uint8_t>(f.body[at])) << 8) |
                             static_cast<uint8_t>(f.body[at + 1]);
                at += 2 + len;
                if (at >= f.bodyLength) break;
                auto q = static_cast<uint8_t>(f.body[at++]);
                codes.push_back(static_cast<char>(q > 1 ? 1 : q));
              }
              reply.push_back(static_cast<char>(0x90));
              bench::putRemainingLength(reply, 2 + codes.size());
              reply.append(f.body, 2);
              reply.append(codes);
              subscriber = c.fd;
              std::fprintf(stderr, "flood_broker: subscribed\n");
            }
            break;
          case 3: {  // PUBLISH: echo topic and payload at QoS 0, then flood
            unsigned qos = (f.header >> 1) & 3u;
            if (f.bodyLength < 2) break;
            size_t len = (static_cast<size_t>(static_cast<uint8_t>(f.body[0])) << 8) |
                         static_cast<uint8_t>(f.body[1]);
            size_t at = 2 + len + (qos > 0 ? 2 : 0);
            if (at > f.bodyLength) break;
            bench::putPublish(greeting, std::string_view(f.body + 2, len),
                              std::string_view(f.body + at, f.bodyLength - at));
            if (qos == 1) {
              reply.assign("\x40\x02", 2);
              reply.append(f.body + 2 + len, 2);
            }
            triggered = subscriber >= 0;
            break;
          }
          case 12:  // PINGREQ
            reply.assign("\xd0\x00", 2);
            break;
          default:
            break;
        }
        if (!reply.empty()) bench::writeAll(c.fd, reply.data(), reply.size());
        c.in.erase(0, f.totalLength);
      }
    }
  }

  bench::writeAll(subscriber, greeting.data(), greeting.size());
  if (!stormName.empty()) {
    storm(subscriber, stormName == "pubrel", payloadSize);
    // Then nothing more, as after a flood: the subscriber ends the connection.
    char sink[4096];
    while (::read(subscriber, sink, sizeof sink) > 0) {
    }
    return 0;
  }
  double start = bench::monoSeconds();
  size_t sent = 0;
  while (sent < flood.size()) {
    size_t n = std::min(kWriteChunk, flood.size() - sent);
    ssize_t w = ::write(subscriber, flood.data() + sent, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // the subscriber went away before the end
    }
    sent += static_cast<size_t>(w);
  }
  double seconds = bench::monoSeconds() - start;
  size_t packetSize = flood.size() / (count ? count : 1);
  size_t packets = packetSize ? sent / packetSize : 0;
  std::fprintf(stderr, "feeder_packets=%zu feeder_seconds=%.6f feeder_rate=%.0f\n", packets,
               seconds, seconds > 0 ? static_cast<double>(packets) / seconds : 0.0);

  // Answer nothing more; just take what the subscriber still sends until it closes.
  char sink[4096];
  while (::read(subscriber, sink, sizeof sink) > 0) {
  }
  return 0;
}
