// The reference client over TLS: ref_client's run, with OpenSSL between it and the socket. One
// plain single-threaded loop over a raw socket: TCP to 127.0.0.1:8883, a TLS handshake (TLS 1.2
// or later, the broker's certificate checked against the CA file given as its one argument and
// against 127.0.0.1), then CONNECT, SUBSCRIBE "test/topic" at QoS 1, PUBLISH the greeting at
// QoS 0, five seconds of printing what arrives with one write(2) per line, DISCONNECT and
// "Disconnected". It is the floor of the benchmark's TLS row: no MQTT library and no threads,
// only what a TLS client cannot do without (the row's yardstick is ref_tasks built with REF_TLS,
// which adds the program's tasks).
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

#include "ref_tls.h"
#include "ref_wire.h"

namespace {

using namespace ref;

constexpr char kClientId[] = "mqtt-ref-tls";
constexpr time_t kWindowSeconds = 5;

char readBuf[kBufferSize];
char lineBuf[kLineSize];
SSL* ssl = nullptr;

bool tlsSendAll(const char* p, size_t n) {
  while (n > 0) {
    int r = SSL_write(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// What the session has for us: from its own buffer when it holds a record already, else after
// the socket was readable. 0 or less: the stream is over.
ssize_t tlsRead(char* buf, size_t n) { return SSL_read(ssl, buf, static_cast<int>(n)); }

void printPublish(uint8_t header, const char* body, size_t n) {
  Delivery d{};
  if (!deliver(header, body, n, lineBuf, d)) return;
  sendAll(STDOUT_FILENO, lineBuf, d.lineSize);
  if (d.ackSize > 0) tlsSendAll(d.ack, d.ackSize);
}

// Reads until a packet of type `want` (in the high nibble) has been seen, or the deadline.
// Bytes the session already holds wake no poll: they are read without one.
bool await(int fd, uint8_t want, size_t& have) {
  return awaitPacket(
      readBuf, have, want,
      [fd](int ms) {
        pollfd p{fd, POLLIN, 0};
        return SSL_pending(ssl) > 0 || poll(&p, 1, ms) > 0;
      },
      tlsRead);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    say("usage: ref_tls_client CA_FILE\n");
    return 2;
  }
  say("Connecting to broker ...\n");
  int fd = connectLoopback(8883);
  if (fd < 0) {
    say("Error connecting to broker: connect failed\n");
    return 1;
  }

  const char* failure = "";
  ssl = startTls(fd, argv[1], failure);
  if (ssl == nullptr) {
    say("Error connecting to broker: ");
    say(failure);
    say("\n");
    return 1;
  }

  char out[64];
  size_t n = putConnect(out, kClientId);
  size_t have = 0;
  if (!tlsSendAll(out, n) || !await(fd, 2, have)) {
    say("Error connecting to broker: no CONNACK\n");
    return 1;
  }
  say("Connected to broker\n");

  n = putSubscribe(out);
  if (!tlsSendAll(out, n) || !await(fd, 9, have)) {
    say("Subscribe error: no SUBACK\n");
    return 1;
  }

  n = putGreeting(out);
  tlsSendAll(out, n);

  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec window{};
  clock_gettime(CLOCK_MONOTONIC, &window.it_value);
  window.it_value.tv_sec += kWindowSeconds;
  timerfd_settime(timer, TFD_TIMER_ABSTIME, &window, nullptr);
  size_t skip = 0;
  bool open = true;
  for (;;) {
    auto onPacket = [](uint8_t header, const char* body, size_t size) {
      if ((header >> 4) == 3) printPublish(header, body, size);
    };
    open = open && cutPackets(readBuf, have, skip, onPacket);
    // Bytes the session already holds wake no poll: they are read first.
    const bool held = open && SSL_pending(ssl) > 0;
    pollfd p[2] = {{timer, POLLIN, 0}, {fd, static_cast<short>(open ? POLLIN : 0), 0}};
    if (poll(p, 2, held ? 0 : -1) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) break;
    if (!held && !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t r = tlsRead(readBuf + have, kBufferSize - have);
    if (r <= 0) {
      open = false;
      continue;
    }
    keepRead(readBuf, have, static_cast<size_t>(r), skip);
  }

  char disconnect[2] = {static_cast<char>(0xe0), 0};
  tlsSendAll(disconnect, sizeof disconnect);
  close(fd);
  say("Disconnected\n");
  return 0;
}
