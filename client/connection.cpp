// The four tasks of one connection. The reader is the only one that reads the socket; the
// writer writes every queued packet, and the keep-alive task writes its PINGREQ itself so that
// a ping never waits behind other packets (the transport keeps the two writes apart).
#include "connection.h"

#include <system_error>
#include <utility>

namespace mqtt {
namespace {

// How many decoded messages may wait for the handler before the reader stops reading. Enough
// to keep a flood streaming, small enough that a stuck handler soon stalls the connection.
constexpr size_t kDeliveryBacklog = 256;
// How many packets may wait for the writer before senders are held back.
constexpr size_t kSendBacklog = 64;
constexpr size_t kReadChunk = 64 * 1024;

bool isClosedByUs(const Error& e) {
  return e.text().find("use of closed network connection") != std::string::npos;
}

}  // namespace

Connection::Connection(ConnectionOwner& owner, Store& store, std::unique_ptr<Transport> link,
                       Decoder decoder, ConnectionTiming timing)
    : owner_(owner),
      store_(store),
      link_(std::move(link)),
      timing_(timing),
      decoder_(std::move(decoder)),
      lastSent_(nowTicks()),
      lastReceived_(nowTicks()) {}

Connection::~Connection() {
  stop();
  join();
}

int64_t Connection::nowTicks() { return Clock::now().time_since_epoch().count(); }

std::optional<Error> Connection::startKeepAliveAndDelivery() {
  // Under joinMu_: a loss reported by a task started here may already be joining the rest.
  std::lock_guard joinLock(joinMu_);
  try {
    keepAlive_ = std::thread(&Connection::runKeepAlive, this);
    delivery_ = std::thread(&Connection::runDelivery, this);
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start connection task: ") + e.what());
  }
  return std::nullopt;
}

std::optional<Error> Connection::startReaderAndWriter() {
  std::lock_guard joinLock(joinMu_);
  try {
    {
      std::lock_guard lock(deliveryMu_);
      if (readerDone_) return Error("connection stopped before it started");
      readerStarted_ = true;
    }
    reader_ = std::thread(&Connection::runReader, this);
    writer_ = std::thread(&Connection::runWriter, this);
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(deliveryMu_);
      if (!reader_.joinable()) readerDone_ = true;
    }
    deliveryCv_.notify_all();
    return Error(std::string("cannot start connection task: ") + e.what());
  }
  return std::nullopt;
}

Connection::SendResult Connection::send(Outgoing packet, Clock::time_point deadline) {
  std::unique_lock lock(sendMu_);
  if (!sendCv_.wait_until(lock, deadline,
                          [&] { return sendClosed_ || sendQueue_.size() < kSendBacklog; })) {
    return SendResult::kTimedOut;
  }
  if (sendClosed_) return SendResult::kClosed;
  sendQueue_.push_back(std::move(packet));
  lock.unlock();
  sendCv_.notify_all();
  return SendResult::kQueued;
}

void Connection::stop() {
  if (stopping_.exchange(true)) return;
  link_->close();
  {
    std::lock_guard lock(sendMu_);
    sendClosed_ = true;
  }
  sendCv_.notify_all();
  {
    // A reader that was never started will not end the delivery task; stopping does.
    std::lock_guard lock(deliveryMu_);
    if (!readerStarted_) readerDone_ = true;
  }
  deliveryCv_.notify_all();
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = true;
  }
  stopCv_.notify_all();
}

void Connection::join() {
  std::lock_guard lock(joinMu_);
  for (std::thread* t : {&reader_, &writer_, &delivery_, &keepAlive_}) {
    if (t->joinable()) t->join();
  }
}

void Connection::reportLoss(const Error& reason) {
  // A connection that is already being taken down reports nothing more; the owner also drops
  // all but the first report, this only spares it the calls.
  if (stopping_.load()) return;
  owner_.connectionLost(*this, reason);
}

void Connection::markSent() { lastSent_.store(nowTicks()); }

void Connection::runReader() {
  std::vector<PublishPacket> batch;
  std::optional<Error> failure;
  Packet packet;
  while (!failure) {
    // Take every complete packet out first: the broker may have sent some right behind the
    // CONNACK, in the bytes the handshake already read.
    std::optional<Error> err;
    for (;;) {
      Decoder::Status status = decoder_.next(packet, err);
      if (status == Decoder::Status::kNeedMore) break;
      if (status == Decoder::Status::kError) {
        failure = *err;
        break;
      }
      lastReceived_.store(nowTicks());
      if (auto* publish = std::get_if<PublishPacket>(&packet)) {
        if (publish->qos > 0) store_.put(Direction::kIncoming, publish->packetId, *publish);
        batch.push_back(std::move(*publish));
        continue;
      }
      if (auto* empty = std::get_if<EmptyPacket>(&packet)) {
        if (empty->type == PacketType::kPingresp) pingOutstanding_.store(false);
        continue;
      }
      if (auto* ack = std::get_if<AckPacket>(&packet); ack && ack->type == PacketType::kPubrel) {
        // The incoming side closes a QoS 2 exchange on its own, without any handler.
        store_.remove(Direction::kIncoming, ack->packetId);
        send(unattended(AckPacket{PacketType::kPubcomp, ack->packetId}), Clock::time_point::max());
        continue;
      }
      if (std::holds_alternative<AckPacket>(packet) ||
          std::holds_alternative<SubackPacket>(packet)) {
        owner_.handleAck(*this, packet);
      }
      // Anything else a broker has no business sending after CONNACK is ignored.
    }
    if (!batch.empty()) {
      std::unique_lock lock(deliveryMu_);
      deliveryCv_.wait(lock,
                       [&] { return stopping_.load() || backlog_.size() < kDeliveryBacklog; });
      if (stopping_.load()) break;
      bool wasEmpty = backlog_.empty();
      for (auto& p : batch) backlog_.push_back(std::move(p));
      lock.unlock();
      if (wasEmpty) deliveryCv_.notify_all();
      batch.clear();
    }
    if (failure) break;

    char* space = decoder_.prepare(kReadChunk);
    Result<size_t> got = link_->read(space, kReadChunk);
    if (!got.ok()) {
      decoder_.commit(0);
      if (!isClosedByUs(got.error())) failure = got.error();
      break;
    }
    decoder_.commit(*got);
    if (*got == 0) failure = decoder_.endOfStream();
  }
  if (failure) reportLoss(*failure);
  {
    std::lock_guard lock(deliveryMu_);
    readerDone_ = true;
  }
  deliveryCv_.notify_all();
}

void Connection::runDelivery() {
  std::deque<PublishPacket> taken;
  for (;;) {
    {
      std::unique_lock lock(deliveryMu_);
      // No deadline: the reader always ends (a failed read, or stop() closing the socket), and
      // its end wakes this wait.
      deliveryCv_.wait(lock, [&] { return !backlog_.empty() || readerDone_; });
      if (backlog_.empty()) return;
      bool wasFull = backlog_.size() >= kDeliveryBacklog;
      taken.swap(backlog_);
      lock.unlock();
      if (wasFull) deliveryCv_.notify_all();
    }
    for (PublishPacket& message : taken) {
      owner_.deliver(message);
      // Acknowledged only once the handler has returned, so a PUBACK means "handled".
      if (message.qos == 1) {
        store_.remove(Direction::kIncoming, message.packetId);
        send(unattended(AckPacket{PacketType::kPuback, message.packetId}),
             Clock::time_point::max());
      } else if (message.qos == 2) {
        send(unattended(AckPacket{PacketType::kPubrec, message.packetId}),
             Clock::time_point::max());
      }
    }
    taken.clear();
  }
}

void Connection::runWriter() {
  for (;;) {
    Outgoing item;
    {
      std::unique_lock lock(sendMu_);
      sendCv_.wait(lock, [&] { return sendClosed_ || !sendQueue_.empty(); });
      if (sendClosed_) break;
      item = std::move(sendQueue_.front());
      sendQueue_.pop_front();
      bool wasFull = sendQueue_.size() + 1 >= kSendBacklog;
      lock.unlock();
      if (wasFull) sendCv_.notify_all();
    }
    std::optional<Error> err = link_->write(item.bytes);
    if (item.written) item.written->complete(err);
    if (item.failed && err) item.failed->complete(err);
    if (err) {
      // Our own close shows up as a failed PUBLISH write: not a loss. Any other packet that
      // cannot be written is.
      if (!(item.type == PacketType::kPublish && isClosedByUs(*err))) reportLoss(*err);
      break;
    }
    markSent();
    if (item.type == PacketType::kDisconnect) {
      link_->close();
      break;
    }
  }
  // Nothing still queued will be written: release whoever waits for it.
  std::deque<Outgoing> left;
  {
    std::lock_guard lock(sendMu_);
    sendClosed_ = true;
    left.swap(sendQueue_);
  }
  sendCv_.notify_all();
  for (Outgoing& item : left) {
    if (item.written) item.written->complete(Error("connection closed before the packet was sent"));
    // A request that never went out is settled by the owner's loss handling, with its own text.
  }
}

void Connection::runKeepAlive() {
  const auto keepAlive = std::chrono::duration_cast<Clock::duration>(timing_.keepAlive);
  const std::string pingreq = encode(EmptyPacket{PacketType::kPingreq});
  Clock::time_point nextTick = Clock::now() + timing_.checkInterval;
  Clock::time_point pingSent{};
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_until(lock, nextTick, [&] { return stopRequested_; })) return;
    }
    nextTick += timing_.checkInterval;
    auto now = Clock::now();
    auto since = [&](const std::atomic<int64_t>& t) {
      return now - Clock::time_point(Clock::duration(t.load()));
    };
    if (!pingOutstanding_.load() &&
        (since(lastSent_) >= keepAlive || since(lastReceived_) >= keepAlive)) {
      pingOutstanding_.store(true);
      // A failed write is not reported here: the missing PINGRESP is, below.
      (void)link_->write(pingreq);
      markSent();
      pingSent = Clock::now();
    }
    if (pingOutstanding_.load() && Clock::now() - pingSent >= timing_.pingTimeout) {
      reportLoss(Error("pingresp not received, disconnecting"));
      return;
    }
    owner_.tick(now);
  }
}

}  // namespace mqtt
