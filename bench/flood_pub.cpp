// The flood's publisher and its yardstick sink.
//
//   flood_pub pub COUNT           publish COUNT numbered 32-byte messages at QoS 0 on
//                                 "test/topic" through the broker at 127.0.0.1:1883, in large
//                                 writes, then DISCONNECT
//   flood_pub sink COUNT          subscribe, publish a greeting (which starts flood_broker's
//                                 flood), count flood messages without printing them
//   flood_pub both COUNT          subscribe, then publish COUNT from a child process through a
//                                 real broker: the broker's own forwarding rate, with no
//                                 client in the way
//
// Figures go to standard error as key=value pairs: the publisher's own rate (`pub_*`) and
// what the sink saw (`sink_*`: messages, rate from first to last, lost, out of order).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire.h"

namespace {

constexpr double kIdleLimit = 2.0;  // a sink that saw nothing for this long stops
constexpr double kTotalLimit = 60.0;

bool awaitType(int fd, std::string& in, uint8_t type) {
  double deadline = bench::monoSeconds() + 10;
  for (;;) {
    bench::Frame f;
    while (bench::parseFrame(in.data(), in.size(), f) == 1) {
      bool match = (f.header >> 4) == type;
      in.erase(0, f.totalLength);
      if (match) return true;
    }
    int left = static_cast<int>((deadline - bench::monoSeconds()) * 1000);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    in.append(buf, static_cast<size_t>(r));
  }
}

int openSession(const char* clientId, std::string& in) {
  int fd = bench::dialBroker();
  if (fd < 0) {
    std::perror("flood_pub: connect 127.0.0.1:1883");
    return -1;
  }
  std::string out;
  bench::putConnect(out, clientId);
  if (!bench::writeAll(fd, out.data(), out.size()) || !awaitType(fd, in, 2)) {
    std::fprintf(stderr, "flood_pub: no CONNACK\n");
    ::close(fd);
    return -1;
  }
  return fd;
}

int publish(uint32_t count) {
  std::string flood = bench::buildFlood(count);
  std::string in;
  int fd = openSession("bench-flood-pub", in);
  if (fd < 0) return 1;
  double start = bench::monoSeconds();
  bool ok = bench::writeAll(fd, flood.data(), flood.size());
  double seconds = bench::monoSeconds() - start;
  ok = bench::writeAll(fd, "\xe0\x00", 2) && ok;
  // Wait for the broker to close after the DISCONNECT, so every PUBLISH has been read by it.
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  std::fprintf(stderr, "pub_messages=%u pub_seconds=%.6f pub_rate=%.0f\n", count, seconds,
               seconds > 0 ? count / seconds : 0.0);
  return ok ? 0 : 1;
}

// Counts flood messages until all `count` arrived, the stream goes idle or the total limit.
void drain(int fd, std::string& in, uint32_t count) {
  std::vector<char> buf(1 << 20);
  size_t have = in.size();
  if (have > buf.size()) have = 0;
  std::memcpy(buf.data(), in.data(), have);
  uint32_t seen = 0, outOfOrder = 0;
  uint64_t expected = 0;
  double first = 0, last = 0, begin = bench::monoSeconds();
  for (;;) {
    size_t at = 0;
    bench::Frame f;
    while (bench::parseFrame(buf.data() + at, have - at, f) == 1) {
      if ((f.header >> 4) == 3 && f.bodyLength >= 2 + bench::kTopic.size() + 16) {
        const char* payload = f.body + 2 + bench::kTopic.size();
        if (std::memcmp(payload, "flood ", 6) == 0) {
          uint64_t seq = std::strtoull(payload + bench::kFloodDigitsAt, nullptr, 10);
          if (seq != expected && seq < expected) ++outOfOrder;
          expected = seq + 1;
          if (seen++ == 0) first = bench::monoSeconds();
          last = bench::monoSeconds();
        }
      }
      at += f.totalLength;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    double now = bench::monoSeconds();
    if (seen >= count || now - begin > kTotalLimit) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kIdleLimit * 1000)) <= 0) break;
    ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  double span = last - first;
  std::fprintf(stderr,
               "sink_messages=%u sink_seconds=%.6f sink_rate=%.0f sink_lost=%u "
               "sink_out_of_order=%u\n",
               seen, span, span > 0 ? (seen - 1) / span : 0.0, count - std::min(seen, count),
               outOfOrder);
}

int sink(uint32_t count, bool trigger, bool withPublisher) {
  std::string in;
  int fd = openSession("bench-flood-sink", in);
  if (fd < 0) return 1;
  std::string out;
  bench::putSubscribe(out, 1, bench::kTopic, 1);
  if (!bench::writeAll(fd, out.data(), out.size()) || !awaitType(fd, in, 9)) {
    std::fprintf(stderr, "flood_pub: no SUBACK\n");
    return 1;
  }
  if (trigger) {
    out.clear();
    bench::putPublish(out, bench::kTopic, "hello, broker!");
    bench::writeAll(fd, out.data(), out.size());
  }
  pid_t child = -1;
  if (withPublisher) {
    child = ::fork();
    if (child == 0) {
      ::close(fd);
      std::_Exit(publish(count));
    }
  }
  drain(fd, in, count);
  ::close(fd);
  if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);  // bounded: the publisher's own waits all are
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  alarm(static_cast<unsigned>(kTotalLimit) + 30);
  if (argc < 3) {
    std::fprintf(stderr, "usage: flood_pub pub|sink|both COUNT\n");
    return 2;
  }
  std::string mode = argv[1];
  auto count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (mode == "pub") return publish(count);
  if (mode == "sink") return sink(count, true, false);
  if (mode == "both") return sink(count, false, true);
  std::fprintf(stderr, "flood_pub: unknown mode %s\n", mode.c_str());
  return 2;
}
