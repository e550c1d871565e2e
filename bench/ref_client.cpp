// The reference client: the least a program can do for the smoke test's run, as one plain
// single-threaded loop over a raw socket. CONNECT, SUBSCRIBE "test/topic" at QoS 1, PUBLISH the
// greeting at QoS 0, then for five seconds print each message that arrives with one write(2) per
// line, DISCONNECT and print "Disconnected". It is the floor the benchmark holds the program
// against, so it uses no C++ library at all (nothing of libstdc++ to start up) and no threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The program's greeting, byte for byte (bench/run.sh checks it against mqtt.cpp).
constexpr char kGreeting[] = "hello, broker!";
constexpr size_t kGreetingSize = sizeof kGreeting - 1;
static_assert(kGreetingSize == 14);

constexpr char kClientId[] = "mqtt-ref-client";  // 14 characters, like the program's
constexpr char kTopic[] = "test/topic";
constexpr size_t kTopicSize = sizeof kTopic - 1;
constexpr time_t kWindowSeconds = 5;

// Packets larger than this are skipped, not buffered: the reader's memory stays fixed.
constexpr size_t kBufferSize = 256 * 1024;
char readBuf[kBufferSize];
char lineBuf[kBufferSize + 64];

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool sendAll(int fd, const char* p, size_t n) {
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

void say(const char* text) { sendAll(STDOUT_FILENO, text, strlen(text)); }

size_t putString(char* p, const char* s, size_t n) {
  p[0] = static_cast<char>(n >> 8);
  p[1] = static_cast<char>(n & 0xff);
  memcpy(p + 2, s, n);
  return n + 2;
}

// Reads the fixed header at the front of the buffer. 1: header read (the body may still be
// incomplete: compare `total` with what is buffered); 0: need more; -1: broken length.
struct Frame {
  uint8_t header;
  size_t bodyAt, bodyLength, total;
};
int frameAt(const char* p, size_t n, Frame& f) {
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

void printPublish(int fd, uint8_t header, const char* body, size_t n) {
  if (n < 2) return;
  size_t topicLength =
      (static_cast<size_t>(static_cast<uint8_t>(body[0])) << 8) | static_cast<uint8_t>(body[1]);
  size_t at = 2 + topicLength;
  unsigned qos = (header >> 1) & 3u;
  if (at > n) return;
  const char* topic = body + 2;
  uint16_t id = 0;
  if (qos > 0) {
    if (at + 2 > n) return;
    id = static_cast<uint16_t>((static_cast<uint8_t>(body[at]) << 8) |
                               static_cast<uint8_t>(body[at + 1]));
    at += 2;
  }
  static constexpr char kHead[] = "Received message: ";
  static constexpr char kMid[] = " from topic: ";
  char* l = lineBuf;
  memcpy(l, kHead, sizeof kHead - 1);
  l += sizeof kHead - 1;
  memcpy(l, body + at, n - at);
  l += n - at;
  memcpy(l, kMid, sizeof kMid - 1);
  l += sizeof kMid - 1;
  memcpy(l, topic, topicLength);
  l += topicLength;
  *l++ = '\n';
  sendAll(STDOUT_FILENO, lineBuf, static_cast<size_t>(l - lineBuf));
  if (qos == 1) {
    char ack[4] = {0x40, 2, static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
    sendAll(fd, ack, sizeof ack);
  } else if (qos == 2) {
    char rec[4] = {0x50, 2, static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
    sendAll(fd, rec, sizeof rec);
  }
}

// Reads until a packet of type `want` (in the high nibble) has been seen, or the deadline.
bool await(int fd, uint8_t want, size_t& have) {
  int64_t deadline = nowMs() + 10000;
  for (;;) {
    Frame f{};
    while (have > 0 && frameAt(readBuf, have, f) == 1 && f.total <= have) {
      bool match = (f.header >> 4) == want;
      memmove(readBuf, readBuf + f.total, have - f.total);
      have -= f.total;
      if (match) return true;
    }
    int left = static_cast<int>(deadline - nowMs());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    ssize_t r = read(fd, readBuf + have, kBufferSize - have);
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
  }
}

}  // namespace

int main() {
  say("Connecting to broker ...\n");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1883);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    say("Error connecting to broker: connect failed\n");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char out[128];
  size_t n = 0;
  out[n++] = 0x10;
  size_t lengthAt = n++;
  n += putString(out + n, "MQTT", 4);
  out[n++] = 4;     // level 3.1.1
  out[n++] = 0x02;  // clean session
  out[n++] = 0;
  out[n++] = 30;  // keep alive
  n += putString(out + n, kClientId, sizeof kClientId - 1);
  out[lengthAt] = static_cast<char>(n - 2);
  size_t have = 0;
  if (!sendAll(fd, out, n) || !await(fd, 2, have)) {
    say("Error connecting to broker: no CONNACK\n");
    return 1;
  }
  say("Connected to broker\n");

  n = 0;
  out[n++] = static_cast<char>(0x82);
  lengthAt = n++;
  out[n++] = 0;
  out[n++] = 1;  // packet identifier
  n += putString(out + n, kTopic, kTopicSize);
  out[n++] = 1;  // QoS
  out[lengthAt] = static_cast<char>(n - 2);
  if (!sendAll(fd, out, n) || !await(fd, 9, have)) {
    say("Subscribe error: no SUBACK\n");
    return 1;
  }

  n = 0;
  out[n++] = 0x30;
  out[n++] = static_cast<char>(2 + kTopicSize + kGreetingSize);
  n += putString(out + n, kTopic, kTopicSize);
  memcpy(out + n, kGreeting, kGreetingSize);
  n += kGreetingSize;
  sendAll(fd, out, n);

  // The window is a timer, not a poll timeout: the kernel lets a poll of five seconds run
  // about 5 ms late (0.1% slack), a timer fires on time.
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec window{};
  clock_gettime(CLOCK_MONOTONIC, &window.it_value);
  window.it_value.tv_sec += kWindowSeconds;
  timerfd_settime(timer, TFD_TIMER_ABSTIME, &window, nullptr);
  size_t skip = 0;  // bytes still to drop of a packet too large for the buffer
  bool open = true;
  for (;;) {
    size_t at = 0;
    Frame f{};
    while (at < have) {
      int r = frameAt(readBuf + at, have - at, f);
      if (r < 0) {
        open = false;
        break;
      }
      if (r == 0) break;
      if (f.total > kBufferSize) {
        skip = f.total - (have - at);
        at = have;
        break;
      }
      if (f.total > have - at) break;
      if ((f.header >> 4) == 3) printPublish(fd, f.header, readBuf + at + f.bodyAt, f.bodyLength);
      at += f.total;
    }
    if (at > 0) {
      memmove(readBuf, readBuf + at, have - at);
      have -= at;
    }
    // A connection that is gone leaves only the timer to wait for.
    pollfd p[2] = {{timer, POLLIN, 0}, {fd, static_cast<short>(open ? POLLIN : 0), 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) break;
    if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = read(fd, readBuf + have, kBufferSize - have);
    if (r <= 0) {
      open = false;
      continue;
    }
    size_t got = static_cast<size_t>(r);
    if (skip > 0) {
      size_t drop = got < skip ? got : skip;
      skip -= drop;
      memmove(readBuf + have, readBuf + have + drop, got - drop);
      got -= drop;
    }
    have += got;
  }

  char disconnect[2] = {static_cast<char>(0xe0), 0};
  sendAll(fd, disconnect, sizeof disconnect);
  close(fd);
  say("Disconnected\n");
  return 0;
}
