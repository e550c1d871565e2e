// The reference client: the least a program can do for the smoke test's run, as one plain
// single-threaded loop over a raw socket. CONNECT, SUBSCRIBE "test/topic" at QoS 1, PUBLISH the
// greeting at QoS 0, then for five seconds print each message that arrives with one write(2) per
// line, DISCONNECT and print "Disconnected". It is the floor the benchmark holds the program
// against, so it uses no C++ library at all (nothing of libstdc++ to start up) and no threads.
//
// Built with REF_IDLE_THREAD, it first starts one thread that only waits, and is otherwise the
// same: the process is then multi-threaded, as the program must be, and the kernel charges it
// what it charges every such process (each read and write takes and drops a reference to the
// file table it shares), so a flood compares the work per line alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#ifdef REF_IDLE_THREAD
#include <pthread.h>
#endif
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ref_wire.h"

namespace {

using namespace ref;

constexpr char kClientId[] = "mqtt-ref-client";  // about as long as the program's
constexpr time_t kWindowSeconds = 5;

char readBuf[kBufferSize];
char lineBuf[kLineSize];

void printPublish(int fd, uint8_t header, const char* body, size_t n) {
  Delivery d{};
  if (!deliver(header, body, n, lineBuf, d)) return;
  sendAll(STDOUT_FILENO, lineBuf, d.lineSize);
  if (d.ackSize > 0) sendAll(fd, d.ack, d.ackSize);
}

// Reads until a packet of type `want` (in the high nibble) has been seen, or the deadline.
bool await(int fd, uint8_t want, size_t& have) {
  return awaitPacket(
      readBuf, have, want,
      [fd](int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
      },
      [fd](char* at, size_t n) { return read(fd, at, n); });
}

#ifdef REF_IDLE_THREAD
// Blocks until the process ends; a signal would end it early, and none is sent.
void* idle(void*) {
  pause();
  return nullptr;
}
#endif

}  // namespace

int main() {
#ifdef REF_IDLE_THREAD
  pthread_t idler;
  if (pthread_create(&idler, nullptr, idle, nullptr) != 0) return 1;
#endif
  say("Connecting to broker ...\n");
  int fd = connectLoopback(1883);
  if (fd < 0) {
    say("Error connecting to broker: connect failed\n");
    return 1;
  }

  char out[64];
  size_t n = putConnect(out, kClientId);
  size_t have = 0;
  if (!sendAll(fd, out, n) || !await(fd, 2, have)) {
    say("Error connecting to broker: no CONNACK\n");
    return 1;
  }
  say("Connected to broker\n");

  n = putSubscribe(out);
  if (!sendAll(fd, out, n) || !await(fd, 9, have)) {
    say("Subscribe error: no SUBACK\n");
    return 1;
  }

  n = putGreeting(out);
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
    auto onPacket = [fd](uint8_t header, const char* body, size_t size) {
      if ((header >> 4) == 3) printPublish(fd, header, body, size);
    };
    open = open && cutPackets(readBuf, have, skip, onPacket);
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
    keepRead(readBuf, have, static_cast<size_t>(r), skip);
  }

  char disconnect[2] = {static_cast<char>(0xe0), 0};
  sendAll(fd, disconnect, sizeof disconnect);
  close(fd);
  say("Disconnected\n");
  return 0;
}
