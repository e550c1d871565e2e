// The fake broker: an acceptor thread, and for each connection a reader thread that records
// and queues what the client sends and a script thread that runs the test's script. Only the
// reader reads the socket; the script and the reader's ping answers write it under writeMu_.
// A failed expectation unwinds its script with BrokerSide::Failed, caught where the script
// runs: the test fixture may throw, the client library never does.
#include "fake_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "broker_decoder.h"

namespace mqtt::test {
namespace {

// Sets the variable to -1, so a second call on it does nothing, and neither does a call for a pipe
// that was never made.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Nothing ever reads the byte back, so the pipe stays readable: a thread that reaches its poll
// only after the wake still returns at once.
void wake(int fd) {
  char byte = 1;
  // A full pipe already wakes the poller, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}

}  // namespace

// Packet kinds without a branch print their type name alone. A payload is shown by its size only,
// and int() keeps small numeric fields from printing as characters.
std::string describe(const Packet& packet) {
  std::ostringstream out;
  out << toString(typeOf(packet));
  if (auto* c = std::get_if<ConnectPacket>(&packet)) {
    out << "(" << c->protocolName << " level " << int(c->protocolLevel) << ", clean "
        << c->cleanSession << ", keep alive " << c->keepAliveSeconds << ", id " << c->clientId
        << ")";
  } else if (auto* p = std::get_if<PublishPacket>(&packet)) {
    out << "(qos " << int(p->qos) << ", id " << p->packetId << ", dup " << p->dup << ", topic "
        << p->topic << ", " << p->payload.size() << " bytes)";
  } else if (auto* a = std::get_if<AckPacket>(&packet)) {
    out << "(id " << a->packetId << ")";
  } else if (auto* s = std::get_if<SubscribePacket>(&packet)) {
    out << "(id " << s->packetId;
    for (const auto& [filter, qos] : s->filters) out << ", " << filter << " qos " << int(qos);
    out << ")";
  }
  return out.str();
}

Script acceptScript() {
  return [](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
  };
}

// The system has already completed the TCP handshake, so the client's connect succeeds and then
// reads EOF where it expects a CONNACK. The reader keeps running, so a CONNECT sent meanwhile is
// still recorded.
Script refuseScript() {
  return [](BrokerSide& s) { s.close(); };
}

Script acceptThenCloseScript() {
  return [](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.close();
  };
}

// ---- BrokerSide ----

BrokerSide::BrokerSide(FakeBroker& broker, int index, int fd)
    : broker_(broker), index_(index), fd_(fd) {
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
}

// Ends on a wake-up, a failed poll, or the client's close or read error. It never closes the
// socket: release() or reset() does that after joining this thread.
void BrokerSide::runReader() {
  BrokerDecoder decoder;
  bool undecodable = false;  // after a decode error only the close still matters
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the socket, so a stop wins over waiting bytes: they stay unread, and
    // peerClosed_ is not set.
    if (fds[1].revents != 0) return;  // told to stop: the fd is not ours to report on
    constexpr size_t kChunk = 4096;
    char* buf = decoder.prepare(kChunk);
    ssize_t n = ::read(fd_, buf, kChunk);
    if (n < 0 && errno == EINTR) {
      decoder.commit(0);
      continue;
    }
    if (n <= 0) {
      // Saved first because the calls that follow may change errno before its text is taken.
      const int savedErrno = errno;
      decoder.commit(0);
      {
        std::lock_guard lock(mu_);
        peerClosed_ = true;
        if (n < 0) readError_ = std::strerror(savedErrno);
      }
      cv_.notify_all();
      broker_.recordPeerClose(index_);
      return;
    }
    decoder.commit(static_cast<size_t>(n));
    // Reading goes on so that the client's close is still noticed, but the bytes are dropped.
    if (undecodable) continue;
    // One read may hold several packets or only part of one, so the decoder is drained until it
    // asks for more.
    for (;;) {
      Packet packet;
      std::optional<Error> err;
      auto status = decoder.next(packet, err);
      if (status == Decoder::Status::kNeedMore) break;
      if (status == Decoder::Status::kError) {
        ADD_FAILURE() << "connection " << index_ << ": the client sent bytes that do not decode: "
                      << (err ? err->text() : "?");
        undecodable = true;
        break;
      }
      // Queued for the script and recorded in one step, under the queue's lock: a test that
      // ends as soon as the record shows the packet leaves the script with the packet, never
      // still waiting for it; and a script that answers the packet (a CONNACK that completes
      // the client's connect) does so only once the test can find the packet in the record.
      bool answer = false;
      {
        std::lock_guard lock(mu_);
        // Comes before the ping test, so a discarding connection answers no pings whatever
        // answerPings_ says.
        if (discard_) {
          ++discarded_[static_cast<size_t>(typeOf(packet))];
          continue;
        }
        answer = answerPings_ && typeOf(packet) == PacketType::kPingreq;
        if (!answer) queue_.push_back(packet);
        broker_.record(index_, packet);
      }
      if (!answer) cv_.notify_all();
      // Written after mu_ is released: the write can block on a full socket or wait for writeMu_,
      // and the script must still be able to take packets meanwhile.
      if (answer) writeBytes(encode(EmptyPacket{PacketType::kPingresp}));
    }
  }
}

// Callers give up mu_ before coming here. The failure is non-fatal to gtest, so the test's own
// thread carries on while the throw ends only this script.
void BrokerSide::fail(const std::string& what) {
  ADD_FAILURE() << "fake broker, connection " << index_ << ": " << what << "\nreceived so far:\n"
                << broker_.describe();
  throw Failed{};
}

Packet BrokerSide::next() {
  std::unique_lock lock(mu_);
  bool ready = cv_.wait_for(lock, broker_.expectTimeout_,
                            [&] { return !queue_.empty() || peerClosed_ || closed_ || stopping_; });
  // The queue is looked at before any closing flag, so packets that came ahead of a close are
  // still handed out in order. If the client sends DISCONNECT and closes, expectDisconnect()
  // succeeds and a following expectPeerClose() does too.
  if (!queue_.empty()) {
    Packet packet = std::move(queue_.front());
    queue_.pop_front();
    return packet;
  }
  std::string why;
  if (!ready) {
    why = "no packet within the expect timeout";
  } else if (peerClosed_) {
    why = "the client closed the connection" +
          (readError_ ? " (" + *readError_ + ")" : std::string());
  } else if (closed_) {
    why = "the script had reset the connection";
  } else {
    why = "the test ended while the script waited for a packet";
  }
  lock.unlock();
  fail(why);
}

ConnectPacket BrokerSide::expectConnect() {
  Packet packet = next();
  if (typeOf(packet) != PacketType::kConnect) fail("expected CONNECT, got " + describe(packet));
  return std::get<ConnectPacket>(std::move(packet));
}

SubscribePacket BrokerSide::expectSubscribe() {
  Packet packet = next();
  if (typeOf(packet) != PacketType::kSubscribe) {
    fail("expected SUBSCRIBE, got " + describe(packet));
  }
  // Kept for suback(), which needs the packet identifier. Each SUBSCRIBE replaces the one before,
  // so a script that takes two in a row can answer only the second through suback().
  lastSubscribe_ = std::get<SubscribePacket>(std::move(packet));
  return *lastSubscribe_;
}

PublishPacket BrokerSide::expectPublish() {
  Packet packet = next();
  if (typeOf(packet) != PacketType::kPublish) fail("expected PUBLISH, got " + describe(packet));
  return std::get<PublishPacket>(std::move(packet));
}

void BrokerSide::expectAck(PacketType type, uint16_t packetId) {
  Packet packet = next();
  auto* ack = std::get_if<AckPacket>(&packet);
  // One struct serves several acknowledgement types, so matching the variant is not enough: type
  // and identifier must match too.
  if (ack == nullptr || ack->type != type || ack->packetId != packetId) {
    fail(std::string("expected ") + toString(type) + "(id " + std::to_string(packetId) + "), got " +
         describe(packet));
  }
}

void BrokerSide::expectPingreq() {
  Packet packet = next();
  if (typeOf(packet) != PacketType::kPingreq) fail("expected PINGREQ, got " + describe(packet));
}

void BrokerSide::expectDisconnect() {
  Packet packet = next();
  if (typeOf(packet) != PacketType::kDisconnect) {
    fail("expected DISCONNECT, got " + describe(packet));
  }
}

void BrokerSide::expectPeerClose() {
  std::unique_lock lock(mu_);
  bool ready = cv_.wait_for(lock, broker_.expectTimeout_,
                            [&] { return !queue_.empty() || peerClosed_ || closed_ || stopping_; });
  // Any queued packet fails the expectation, even if the close has also arrived. A DISCONNECT must
  // therefore be taken with expectDisconnect() first; pings answered by the reader never reach the
  // queue.
  if (!queue_.empty()) {
    std::string got = describe(queue_.front());
    lock.unlock();
    fail("expected the client to close, got " + got);
  }
  // A reset by the script or the broker's shutdown also ends the wait, so being woken is not
  // enough: only the reader sets peerClosed_.
  if (!ready || !peerClosed_) {
    lock.unlock();
    fail("the client did not close the connection");
  }
}

// Takes effect with the next packet the reader handles. A PINGREQ answered before the switch is in
// the record but will not reach expectPingreq().
void BrokerSide::answerPings(bool on) {
  std::lock_guard lock(mu_);
  answerPings_ = on;
}

// Packets already queued stay available to expect*, and nothing turns discarding off again.
void BrokerSide::discardIncoming() {
  std::lock_guard lock(mu_);
  discard_ = true;
}

size_t BrokerSide::discarded(PacketType type) {
  std::lock_guard lock(mu_);
  return discarded_[static_cast<size_t>(type)];
}

// With the reader gone, pings get no answer and a later close by the client goes unnoticed, so
// expectPeerClose() and waitForPeerClose() cannot succeed for it.
void BrokerSide::stopReading() { stopReader(); }

// Rounds count from 0, so the result depends on where it stops. If fill() declines round 3, or
// round 3 is cut off, rounds 0 to 2 were complete and the result is 3; if time runs out just after
// round 3 is written, it is 4.
uint64_t BrokerSide::streamFor(
    Clock::duration length, const std::function<bool(uint64_t round, std::string& chunk)>& fill) {
  const Clock::time_point until = Clock::now() + length;
  std::string chunk;
  uint64_t round = 0;
  for (;; ++round) {
    chunk.clear();
    if (!fill(round, chunk)) return round;
    // Held for one chunk at a time: a ping answer can go out between chunks but never inside one,
    // and fill() runs without the lock.
    std::lock_guard lock(writeMu_);
    size_t done = 0;
    while (done < chunk.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return round;
      pollfd p{fd_, POLLOUT, 0};
      // The time left was rounded down to whole milliseconds, so one is added: 2.7 ms left becomes
      // 2, and the poll waits up to 3. A timeout or interruption goes back to the deadline test
      // above.
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      // POLLOUT promises only some room. Without MSG_DONTWAIT, sending a large chunk could block
      // past the deadline; MSG_NOSIGNAL keeps a vanished client from killing the test process with
      // SIGPIPE.
      ssize_t n =
          ::send(fd_, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return round;  // the client has gone
      done += static_cast<size_t>(n);
    }
    if (Clock::now() >= until) return round + 1;
  }
}

// The lock covers the whole loop, because send() may take only part of the bytes and another
// thread's packet must not land in the gap.
void BrokerSide::writeBytes(const std::string& bytes) {
  std::lock_guard lock(writeMu_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A client that has gone is the test's business (it checks what the client saw), so a
    // failed write is not a fixture failure.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void BrokerSide::connack(uint8_t returnCode, bool sessionPresent) {
  send(ConnackPacket{sessionPresent, returnCode});
}

// The codes go out as given; their number is not compared with the filters subscribed.
void BrokerSide::suback(std::vector<uint8_t> returnCodes) {
  if (!lastSubscribe_) fail("suback() before any expectSubscribe()");
  send(SubackPacket{lastSubscribe_->packetId, std::move(returnCodes)});
}

void BrokerSide::publish(const PublishPacket& packet) { send(packet); }

void BrokerSide::send(const Packet& packet) { writeBytes(encode(packet)); }

void BrokerSide::sendRaw(const std::string& bytes) { writeBytes(bytes); }

// Taking writeMu_ keeps the FIN from cutting into a packet being written. Only the sending side is
// shut, so the descriptor stays valid for the reader until release().
void BrokerSide::close() {
  std::lock_guard lock(writeMu_);
  ::shutdown(fd_, SHUT_WR);
}

// May be called repeatedly, as when stopReading() is followed by reset() and then release(). The
// caller must hold neither mu_ nor writeMu_, since the reader may need either one to finish.
void BrokerSide::stopReader() {
  wake(wakePipe_[1]);
  if (reader_.joinable()) reader_.join();
}

// Runs from the acceptor's sweep or from the destructor, and released_ makes the second call
// harmless. The script is joined first because it may still be using the socket and the reader.
void BrokerSide::release() {
  if (released_) return;
  released_ = true;
  if (script_.joinable()) script_.join();
  // Only the script thread ever joins the reader, and it has ended.
  stopReader();
  if (!fdClosedByReset_) ::close(fd_);
  closeFd(wakePipe_[0]);
  closeFd(wakePipe_[1]);
}

void BrokerSide::reset() {
  // The reader is stopped first: closing an fd another thread is reading would delay the RST
  // until that read returned, and let the number be reused under it.
  stopReader();
  std::lock_guard wlock(writeMu_);
  // A zero linger time also throws away unsent data, so a packet written just before the reset may
  // never reach the client.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  fdClosedByReset_ = true;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// A gate has its own condition variable, which the broker's destructor does not signal: a script
// waiting here goes on only when the gate opens or the timeout passes, and the destructor's join
// waits for that.
void BrokerSide::waitFor(const Gate& gate, const std::string& what) {
  if (!gate.waitFor(broker_.expectTimeout_)) fail("the test did not open the gate: " + what);
}

// ---- Gate ----

void Gate::open() const {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lock(s->mu);
    s->open = true;
  }
  s->cv.notify_all();
}

bool Gate::waitFor(Clock::duration timeout) const {
  std::shared_ptr<State> s = state_;
  std::unique_lock lock(s->mu);
  // An open gate never shuts again, so a script arriving late passes straight through.
  return s->cv.wait_for(lock, timeout, [&] { return s->open; });
}

bool Gate::isOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// ---- FakeBroker ----

FakeBroker::FakeBroker(Clock::duration expectTimeout)
    : expectTimeout_(expectTimeout), fallback_(refuseScript()) {
  if (listener_.fd() < 0) return;
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "fake broker cannot make its wake-up pipe: " << std::strerror(errno);
    return;
  }
  // Started last, since the thread uses the listener, the pipe and the fallback script. If either
  // check above returned early, the destructor finds no thread to join.
  acceptor_ = std::thread([this] { runAcceptor(); });
}

FakeBroker::~FakeBroker() {
  {
    // An acceptor that has just taken a connection sees the flag under this same lock and closes
    // the socket instead of adding a side. The lock is dropped before the joins, because readers
    // still need it to record.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (wakePipe_[1] >= 0) wake(wakePipe_[1]);
  if (acceptor_.joinable()) acceptor_.join();
  // No new connection can appear now; sides_ is ours alone.
  for (auto& side : sides_) {
    {
      std::lock_guard lock(side->mu_);
      side->stopping_ = true;
    }
    side->cv_.notify_all();
  }
  // A separate pass after every side has been told to stop, so the scripts wind down together
  // rather than one after another.
  for (auto& side : sides_) side->release();
  closeFd(wakePipe_[0]);
  closeFd(wakePipe_[1]);
}

void FakeBroker::runAcceptor() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // A broker that sees hundreds of connections must not hold their threads and fds.
    for (auto& side : sides_) {
      // A count of 2 means neither join can block for long. The released side stays in sides_, so
      // the next index still matches its place in connections_.
      if (side->threadsDone_.load() == 2) side->release();
    }
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::unique_lock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The fallback is copied because later connections need it again; a queued script is moved out
    // and used once.
    Script script = fallback_;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    const int index = static_cast<int>(sides_.size());
    connections_.push_back({Clock::now(), std::nullopt});
    // The constructor is private to this friend, which rules out make_unique. Holding sides by
    // pointer keeps the threads' references valid when the vector grows.
    sides_.push_back(std::unique_ptr<BrokerSide>(new BrokerSide(*this, index, fd)));
    BrokerSide& side = *sides_.back();
    // The reader starts before the script, since a script may at once call stopReading() or
    // reset(), which join reader_.
    side.reader_ = std::thread([&side] {
      side.runReader();
      ++side.threadsDone_;
    });
    side.script_ = std::thread([&side, script = std::move(script)] {
      try {
        script(side);
      } catch (const BrokerSide::Failed&) {
        // Already reported by fail(); the connection stays as the script left it.
      }
      ++side.threadsDone_;
    });
    lock.unlock();
    cv_.notify_all();
  }
}

void FakeBroker::addScript(Script script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

void FakeBroker::setFallbackScript(Script script) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(script);
}

// The reader calls this with its side's mu_ held, so nothing here may take a side's lock.
void FakeBroker::record(int connection, const Packet& packet) {
  {
    std::lock_guard lock(mu_);
    received_.push_back({connection, Clock::now(), packet});
  }
  cv_.notify_all();
}

void FakeBroker::recordPeerClose(int connection) {
  {
    std::lock_guard lock(mu_);
    connections_[static_cast<size_t>(connection)].peerClosedAt = Clock::now();
  }
  cv_.notify_all();
}

std::vector<FakeBroker::Received> FakeBroker::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<FakeBroker::ConnectionInfo> FakeBroker::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<FakeBroker::Received> FakeBroker::receivedOfType(PacketType type) const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    if (typeOf(r.packet) == type) out.push_back(r);
  }
  return out;
}

template <class Pred>
bool FakeBroker::waitLocked(std::unique_lock<std::mutex>& lock, Clock::duration timeout,
                            Pred pred) const {
  return cv_.wait_for(lock, timeout, pred);
}

bool FakeBroker::waitForConnections(size_t count, Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return waitLocked(lock, timeout, [&] { return connections_.size() >= count; });
}

// Counts from the broker's start, not from the call: after two PUBLISHes have been seen, waiting
// for one more means asking for 3.
bool FakeBroker::waitForPackets(PacketType type, size_t count, Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return waitLocked(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : received_) n += typeOf(r.packet) == type ? 1 : 0;
    return n >= count;
  });
}

bool FakeBroker::waitForPeerClose(int connection, Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return waitLocked(lock, timeout, [&] {
    auto i = static_cast<size_t>(connection);
    // The connection may not have been accepted yet, so its index is checked on each wake-up.
    return i < connections_.size() && connections_[i].peerClosedAt.has_value();
  });
}

std::string FakeBroker::describe() const {
  std::lock_guard lock(mu_);
  std::ostringstream out;
  const Clock::time_point origin =
      connections_.empty() ? Clock::now() : connections_.front().acceptedAt;
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count();
  };
  // Merged by time, so the order of events across connections reads directly.
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  for (size_t i = 0; i < connections_.size(); ++i) {
    const std::string name = "connection " + std::to_string(i);
    lines.emplace_back(connections_[i].acceptedAt, name + " accepted");
    if (connections_[i].peerClosedAt) {
      lines.emplace_back(*connections_[i].peerClosedAt, name + " closed by the client");
    }
  }
  for (const auto& r : received_) {
    lines.emplace_back(
        r.at, "connection " + std::to_string(r.connection) + ": " + mqtt::test::describe(r.packet));
  }
  // Stable, so entries with equal times keep the order they were added in, with a connection's
  // acceptance ahead of its packets.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The tail tells what went wrong; a churn test's thousand lines would bury it.
  constexpr size_t kMaxLines = 60;
  // With 75 lines, the output opens by saying 15 earlier events were left out and then shows the
  // last 60.
  if (lines.size() > kMaxLines) {
    out << "  ... " << lines.size() - kMaxLines << " earlier events\n";
    lines.erase(lines.begin(), lines.end() - kMaxLines);
  }
  for (const auto& [at, text] : lines) out << "  +" << ms(at) << " ms  " << text << "\n";
  if (received_.empty() && connections_.empty()) out << "  (nothing)\n";
  return out.str();
}

}  // namespace mqtt::test
