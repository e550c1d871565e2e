// The task-model reference client: the smoke test's run on exactly the tasks the program's
// contract asks of its client, and nothing more, over a raw socket with no library. It is the
// least a client on those tasks can cost, and the anchor the benchmark holds the program's run
// against (bench/ref_client is the floor without tasks at all).
//
//   main            prints, waits for the connect, SUBSCRIBE and its SUBACK, PUBLISH, sleeps
//                   five seconds, DISCONNECT, prints "Disconnected" and returns
//   connect task    dials, CONNECT and CONNACK, starts the two tasks below, completes the
//                   connect, then goes on as the connection's reader until the socket closes
//   connect line    a new task that prints "Connected to broker" and ends
//   delivery        prints each message in arrival order, one write(2) per line, then sends
//                   its acknowledgement; the reader holds back at most 8 messages behind it
//
// Writes to the socket come from whoever has something to send, one at a time. There is no
// keep-alive and no reconnection: a run of five seconds against a live broker needs neither.
// Like the program it is linked statically, and like bench/ref_client it uses nothing of
// libstdc++, so the difference to the program is the program's own work on those tasks.
//
// Built with REF_TLS (ref_tls_tasks), it runs the same tasks over TLS to 127.0.0.1:8883, the
// session set up as ref_tls_client sets it up, with the CA file as its one argument. A session
// is not for two threads at once, so the write turn is then also the read turn: the reader
// waits for the socket outside it and takes it only to read, the socket non-blocking so that
// a read never waits inside it.
#include <arpa/inet.h>
#ifdef REF_TLS
#include <fcntl.h>
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef REF_TLS
#include "ref_tls.h"
#endif
#include "ref_wire.h"

namespace {

using namespace ref;

constexpr char kClientId[] = "mqtt-ref-tasks";  // 14 characters, like the program's
constexpr time_t kListenSeconds = 5;
constexpr int kReplyMs = 10000;  // the longest wait for CONNACK or SUBACK
constexpr unsigned kHeldBack = 8;

int sock = -1;

// Writing, from main, the connect task and delivery alike: the write turn is a mutex.
pthread_mutex_t writeTurn = PTHREAD_MUTEX_INITIALIZER;

#ifdef REF_TLS
constexpr uint16_t kPort = 8883;
const char* caFile = nullptr;
SSL* ssl = nullptr;
bool sessionHolds = false;  // the reader's alone: bytes the session read and did not hand out

// Waits up to `ms` (-1: no limit) for the socket to be ready for `events`.
bool waitFor(short events, int ms) {
  pollfd p{sock, events, 0};
  int r;
  while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

bool sendAllLocked(const char* p, size_t n) {
  while (n > 0) {
    int r = SSL_write(ssl, p, static_cast<int>(n));
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    int e = SSL_get_error(ssl, r);
    short events = e == SSL_ERROR_WANT_WRITE ? POLLOUT : e == SSL_ERROR_WANT_READ ? POLLIN : 0;
    if (events == 0 || !waitFor(events, kReplyMs)) return false;
  }
  return true;
}
#else
constexpr uint16_t kPort = 1883;

bool sendAllLocked(const char* p, size_t n) { return sendAll(sock, p, n); }
#endif

bool sendPacket(const char* p, size_t n) {
  pthread_mutex_lock(&writeTurn);
  bool ok = sendAllLocked(p, n);
  pthread_mutex_unlock(&writeTurn);
  return ok;
}

// What the connection has, waiting up to `ms` for it (-1: no limit): the bytes read, 0 at the
// end of the stream, -1 on a failure or when the wait ran out.
ssize_t receive(char* at, size_t n, int ms) {
#ifdef REF_TLS
  for (;;) {
    if (!sessionHolds && !waitFor(POLLIN, ms)) return -1;
    pthread_mutex_lock(&writeTurn);
    int r = SSL_read(ssl, at, static_cast<int>(n));
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    // A record only partly in leaves the session wanting the socket again.
    sessionHolds = e == SSL_ERROR_NONE && SSL_has_pending(ssl) == 1;
    pthread_mutex_unlock(&writeTurn);
    if (r > 0) return r;
    if (e != SSL_ERROR_WANT_READ) return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
#else
  if (ms >= 0) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
  }
  for (;;) {
    ssize_t r = read(sock, at, n);
    if (r >= 0 || errno != EINTR) return r;
  }
#endif
}

timespec deadlineIn(int ms) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// A completion token: pending, then done once, with success or not.
struct Token {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool done, ok;
};

void tokenInit(Token& t) {
  pthread_mutex_init(&t.mu, nullptr);
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&t.cv, &a);
  pthread_condattr_destroy(&a);
  t.done = t.ok = false;
}

void complete(Token& t, bool ok) {
  pthread_mutex_lock(&t.mu);
  if (!t.done) {
    t.done = true;
    t.ok = ok;
    pthread_cond_signal(&t.cv);
  }
  pthread_mutex_unlock(&t.mu);
}

bool await(Token& t) {  // false also when no answer came in time
  timespec until = deadlineIn(kReplyMs);
  pthread_mutex_lock(&t.mu);
  int r = 0;
  while (!t.done && r != ETIMEDOUT) r = pthread_cond_timedwait(&t.cv, &t.mu, &until);
  bool ok = t.done && t.ok;
  pthread_mutex_unlock(&t.mu);
  return ok;
}

Token connected, subscribed;
// ---------------------------------------------------------------------------------------------
// The messages between the reader and delivery: a ring of kHeldBack slots. The reader fills the
// slot at `tail`, delivery prints the one at `head`; each owns its slot outside the lock, and
// the lock guards the count and the flags.
struct Slot {
  uint8_t header;
  size_t length;
  char body[kBufferSize];
};
Slot slots[kHeldBack];
char lineBuf[kLineSize];

pthread_mutex_t inboxMu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t inboxFilled = PTHREAD_COND_INITIALIZER;
pthread_cond_t inboxDrained = PTHREAD_COND_INITIALIZER;
unsigned held = 0;  // guarded by inboxMu, like the three below
bool inboxClosed = false;
bool deliveryWaits = false;
bool readerWaits = false;
unsigned head = 0, tail = 0;  // head: delivery's alone; tail: the reader's alone

// Reader: blocks while kHeldBack messages are held back, as the reader stops reading then.
void hold(uint8_t header, const char* body, size_t n) {
  pthread_mutex_lock(&inboxMu);
  while (held == kHeldBack) {
    readerWaits = true;
    pthread_cond_wait(&inboxDrained, &inboxMu);
  }
  readerWaits = false;
  pthread_mutex_unlock(&inboxMu);
  Slot& s = slots[tail];
  s.header = header;
  s.length = n;
  memcpy(s.body, body, n);
  tail = (tail + 1) % kHeldBack;
  pthread_mutex_lock(&inboxMu);
  ++held;
  bool wake = deliveryWaits;
  pthread_mutex_unlock(&inboxMu);
  if (wake) pthread_cond_signal(&inboxFilled);
}

void closeInbox() {
  pthread_mutex_lock(&inboxMu);
  inboxClosed = true;
  pthread_mutex_unlock(&inboxMu);
  pthread_cond_signal(&inboxFilled);
}

void printAndAcknowledge(const Slot& m) {
  Delivery d{};
  if (!deliver(m.header, m.body, m.length, lineBuf, d)) return;
  sendAll(STDOUT_FILENO, lineBuf, d.lineSize);
  if (d.ackSize > 0) sendPacket(d.ack, d.ackSize);
}

// Ends once the inbox is closed and empty.
void* runDelivery(void*) {
  for (;;) {
    pthread_mutex_lock(&inboxMu);
    while (held == 0 && !inboxClosed) {
      deliveryWaits = true;
      pthread_cond_wait(&inboxFilled, &inboxMu);
    }
    deliveryWaits = false;
    bool any = held > 0;
    pthread_mutex_unlock(&inboxMu);
    if (!any) return nullptr;
    printAndAcknowledge(slots[head]);
    head = (head + 1) % kHeldBack;
    pthread_mutex_lock(&inboxMu);
    --held;
    bool wake = readerWaits;
    pthread_mutex_unlock(&inboxMu);
    if (wake) pthread_cond_signal(&inboxDrained);
  }
}

void* runConnectLine(void*) {
  say("Connected to broker\n");
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The connect task, then the reader.
char readBuf[kBufferSize];

// The handshake: CONNECT, then the CONNACK as the first packet, within kReplyMs.
bool handshake(size_t& have) {
  char out[64];
  if (!sendPacket(out, putConnect(out, kClientId))) return false;
  timespec until = deadlineIn(kReplyMs);
  for (;;) {
    Frame f{};
    if (frameAt(readBuf, have, f) == 1 && f.total <= have) {
      bool accepted = (f.header >> 4) == 2 && f.bodyLength == 2 && readBuf[f.bodyAt + 1] == 0;
      memmove(readBuf, readBuf + f.total, have - f.total);
      have -= f.total;
      return accepted;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
    if (left <= 0) return false;
    ssize_t r = receive(readBuf + have, kBufferSize - have, static_cast<int>(left));
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
  }
}

bool startTask(void* (*body)(void*)) {
  pthread_t t;
  if (pthread_create(&t, nullptr, body, nullptr) != 0) return false;
  pthread_detach(t);
  return true;
}

void onPacket(uint8_t header, const char* body, size_t n) {
  switch (header >> 4) {
    case 3:  // PUBLISH
      hold(header, body, n);
      break;
    case 6: {  // PUBREL, of a QoS 2 message: PUBCOMP, without delivery
      if (n < 2) break;
      char comp[4] = {0x70, 2, body[0], body[1]};
      sendPacket(comp, sizeof comp);
      break;
    }
    case 9:  // SUBACK: there is one SUBSCRIBE
      complete(subscribed, true);
      break;
    default:
      break;
  }
}

// Reads until the socket closes or a length is broken.
void readUntilClosed(size_t have) {
  size_t skip = 0;
  while (cutPackets(readBuf, have, skip, onPacket)) {
    ssize_t r = receive(readBuf + have, kBufferSize - have, -1);
    if (r <= 0) return;
    keepRead(readBuf, have, static_cast<size_t>(r), skip);
  }
}

void* runConnect(void*) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    complete(connected, false);
    return nullptr;
  }
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef REF_TLS
  const char* failure = "";
  ssl = startTls(sock, caFile, failure);
  if (ssl == nullptr || fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) {
    complete(connected, false);
    return nullptr;
  }
#endif
  size_t have = 0;
  if (!handshake(have) || !startTask(runDelivery) || !startTask(runConnectLine)) {
    complete(connected, false);
    return nullptr;
  }
  complete(connected, true);
  readUntilClosed(have);
  closeInbox();
  complete(subscribed, false);  // a SUBSCRIBE still waiting learns that the connection is gone
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef REF_TLS
  if (argc != 2) {
    say("usage: ref_tls_tasks CA_FILE\n");
    return 2;
  }
  caFile = argv[1];
#else
  (void)argc;
  (void)argv;
#endif
  tokenInit(connected);
  tokenInit(subscribed);
  say("Connecting to broker ...\n");
  sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || !startTask(runConnect) || !await(connected)) {
    say("Error connecting to broker: connect failed\n");
    _exit(1);
  }

  char out[64];
  if (!sendPacket(out, putSubscribe(out)) || !await(subscribed)) {
    say("Subscribe error: no SUBACK\n");
    _exit(1);
  }
  sendPacket(out, putGreeting(out));

  timespec listen{kListenSeconds, 0};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &listen, &listen) == EINTR) {
  }

  // DISCONNECT, and the reader sees the end of the stream; the process ends its tasks.
  char disconnect[2] = {static_cast<char>(0xe0), 0};
  sendPacket(disconnect, sizeof disconnect);
  shutdown(sock, SHUT_RDWR);
  say("Disconnected\n");
  return 0;
}
