// A fake broker for the direct flood: the ceiling a client reaches with no real broker in the
// way. It listens on 127.0.0.1:1883, answers CONNECT with CONNACK 0 and SUBSCRIBE with a SUBACK,
// and when a PUBLISH arrives (the client's greeting, or a mosquitto_pub on a second connection)
// it sends that greeting back to the subscriber and then writes N pre-built QoS 0 PUBLISH
// packets of 32 bytes on "test/topic" to it, in large writes, as fast as the reader takes them.
// After the flood it answers nothing more and ends when the subscriber closes. With a payload
// size, the packets carry that many bytes each: one large message is a flood of one.
//
//   flood_broker [count] [timeout_seconds] [payload_bytes]     (defaults 2000000, 60, 32)
//
// Its own figures go to standard error as one line of key=value pairs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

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

}  // namespace

int main(int argc, char** argv) {
  auto count = static_cast<uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2'000'000);
  int timeoutSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  size_t payloadSize =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : size_t{bench::kFloodPayloadSize};
  signal(SIGPIPE, SIG_IGN);
  alarm(static_cast<unsigned>(timeoutSeconds));  // a stuck run ends instead of stalling

  // Built before listening, so that building costs the flood nothing.
  std::string flood = bench::buildFlood(count, payloadSize);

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
