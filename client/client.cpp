// The client's states and its tasks: connect, reconnection, loss handling and disconnect, with
// the operations that depend on the state. The handshake, the pending requests and the task
// group are parts of their own; connections do the I/O, and this file decides what their
// events mean.
#include "client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "backoff.h"
#include "codec.h"
#include "connection.h"
#include "dial.h"
#include "handshake.h"
#include "requests.h"
#include "store.h"
#include "tasks.h"
#include "topic.h"
#include "transport.h"

namespace mqtt {
namespace {

constexpr auto kHandOverFallback = std::chrono::seconds(30);  // used while writeTimeout is 0
constexpr auto kKeepAliveCheck = std::chrono::seconds(5);     // unless keepAlive is 10 s or less

}  // namespace

// States: disconnected -> connecting -> connected -> disconnecting -> disconnected, and on a
// loss connected -> disconnecting -> reconnecting -> connected. Every change happens under mu_,
// so of a loss report and a disconnect that race, exactly one wins. Beside state_, the code
// tests these flags, all under mu_:
//   lossHandling_    a loss is accepted and its task has not finished; with state_
//                    disconnecting it tells a loss under way from the program's disconnect
//   willReconnect_   the accepted loss is to be followed by a reconnection; the program's
//                    disconnect during the loss handling clears it
//   attemptRunning_  the connect task or a reconnection task has not ended yet; the disconnect
//                    waits for it
//   destroying_      the destructor has begun: no new connection is kept, delays end at once
class Client::Impl final : public ConnectionOwner {
 public:
  Impl(Client& self, ClientSettings settings);
  ~Impl() override;

  Token connect();
  Token subscribe(const std::string& filter, uint8_t qos);
  Token publish(const std::string& topic, uint8_t qos, bool retain, std::string_view payload);
  void disconnect(std::chrono::milliseconds quiesce);
  bool isConnected() const;

  // ConnectionOwner
  bool startTask(std::function<void()> body) override { return tasks_.spawn(std::move(body)); }
  void handleAck(Connection& from, const Packet& ack) override;
  void deliver(const PublishPacket& message) override;
  void tick(Clock::time_point now) override;
  void connectionLost(Connection& from, const Error& reason) override;

 private:
  enum class State { kDisconnected, kConnecting, kConnected, kDisconnecting, kReconnecting };

  // set in the constructor, never changed
  Client& self_;
  const ClientSettings s_;
  Dialer dialer_;
  const Handshake handshake_;

  // Each with its own rule: the store locks itself; the back-offs are used by the one
  // reconnection task that runs at a time.
  Store store_;
  Backoff lossBackoff_;
  Backoff attemptBackoff_;
  std::atomic<bool> spareMade_{false};  // a lone flag: deliver() has made a thread ready

  mutable std::mutex mu_;
  std::condition_variable cv_;  // any change of the fields below
  // guarded by mu_
  State state_ = State::kDisconnected;
  bool lossHandling_ = false;
  bool willReconnect_ = false;
  bool attemptRunning_ = false;
  bool destroying_ = false;
  std::shared_ptr<Connection> conn_;
  std::optional<uint8_t> level_;  // fixed by the first connection that succeeds
  Requests requests_;
  std::vector<std::shared_ptr<Connection>> retired_;

  // Last, so that it is destroyed (and its tasks waited for) before the members they use.
  TaskGroup tasks_;

  Clock::time_point handOverDeadline() const;
  ConnectionTiming timing() const;
  // The connection is being repaired: subscribe fails at once, a QoS 0 publish is dropped.
  bool repairingLocked() const;
  std::optional<Token> takeRequest(uint16_t id, Requests::Kind kind);
  bool takeRequest(uint16_t id, const Token& token);
  void finishAttempt(State next);
  // One connection attempt at the level the first connection fixed, else with the fall-back.
  Result<Link> attempt();

  void runConnect(Token token);
  std::shared_ptr<Connection> establish(Link link);
  void resendStored(Connection& conn);
  void finishLoss(std::shared_ptr<Connection> conn, Error reason, bool canJoin);
  void runReconnect();
  bool waitBeforeNextTry(Clock::duration delay);
  void runDisconnect(std::chrono::milliseconds quiesce);
};

Client::Impl::Impl(Client& self, ClientSettings settings)
    : self_(self),
      s_(std::move(settings)),
      dialer_(s_.dialTimeout),
      handshake_(
          s_,
          [this](const std::string& host, uint16_t port, Clock::time_point deadline) {
            return dialer_.dial(host, port, deadline);
          },
          // The on-connect handler must have started before the connect token completes. Its
          // thread starts while the broker has the CONNECT, rather than between the CONNACK
          // and the token; if it cannot, the handler's spawn tries again then.
          [this] {
            if (s_.onConnect) tasks_.prepare();
          }),
      lossBackoff_(s_.initialReconnectDelay, s_.maxReconnectInterval, s_.lossRepeatWindow, true),
      attemptBackoff_(s_.initialReconnectDelay, s_.maxReconnectInterval, s_.connectTimeout, false) {
  if (s_.protocolVersion == 3 || s_.protocolVersion == 4) {
    level_ = static_cast<uint8_t>(s_.protocolVersion);
  }
}

Client::Impl::~Impl() {
  std::shared_ptr<Connection> conn;
  std::vector<Token> pending;
  {
    std::lock_guard lock(mu_);
    destroying_ = true;
    conn = conn_;
    pending = requests_.takeAll();
  }
  cv_.notify_all();
  if (conn) conn->stop();
  for (Token& t : pending) t.complete(Error("client destroyed"));
  tasks_.waitAll();
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
  }
  if (conn) {
    conn->stop();
    conn->join();
  }
  for (auto& old : retired_) old->join();
}

Token Client::Impl::connect() {
  Token token;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kDisconnected) {
      return Token::completed(Error("already connected or connecting"));
    }
    state_ = State::kConnecting;
    attemptRunning_ = true;
  }
  store_.open();
  if (!tasks_.spawn([this, token] { runConnect(token); })) {
    store_.close();
    finishAttempt(State::kDisconnected);
    token.complete(Error("cannot start the connect task"));
  }
  return token;
}

Token Client::Impl::subscribe(const std::string& filter, uint8_t qos) {
  if (auto err = checkTopicFilter(filter)) return Token::completed(*err);
  if (qos > 2) return Token::completed(Error("invalid QoS for subscribe: " + std::to_string(qos)));
  Token token;
  std::shared_ptr<Connection> conn;
  uint16_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (repairingLocked()) {
      return Token::completed(Error("not currently connected and ResumeSubs not set"));
    }
    if (state_ != State::kConnected || !conn_) {
      return Token::completed(Error("not currently connected"));
    }
    auto added = requests_.add(Requests::Kind::kSubscribe, token);
    if (!added) return Token::completed(Error("no free packet identifier"));
    id = *added;
    conn = conn_;
  }
  std::string bytes = encode(SubscribePacket{id, {{filter, qos}}});
  // A failed write shows its own text; the loss it also causes then finds the token done.
  auto sent = conn->send({PacketType::kSubscribe, std::move(bytes), std::nullopt, token},
                         handOverDeadline());
  if (sent == Connection::SendResult::kTimedOut) {
    if (takeRequest(id, token)) token.complete(Error("subscribe was broken by timeout"));
    return token;
  }
  // kClosed: the connection is going away, and its loss handling (or the disconnect) settles
  // every pending request with its own text.
  {
    // Keeps a broker that holds the connection but never answers from stalling the caller;
    // the keep-alive ticks check it (tick()).
    std::lock_guard lock(mu_);
    requests_.setDeadline(id, token, Clock::now() + s_.subackTimeout);
  }
  return token;
}

Token Client::Impl::publish(const std::string& topic, uint8_t qos, bool retain,
                            std::string_view payload) {
  if (auto err = checkTopicName(topic)) return Token::completed(*err);
  if (qos > 2) return Token::completed(Error("invalid QoS for publish: " + std::to_string(qos)));
  if (payload.size() > kMaxRemainingLength - 2 - topic.size() - 2) {
    return Token::completed(Error("payload too large"));
  }
  PublishPacket packet{false, qos, retain, topic, 0, SharedBytes(payload)};
  Token token;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    bool repairing = repairingLocked();
    bool connected = state_ == State::kConnected && conn_;
    if (!repairing && !connected) return Token::completed(Error("not currently connected"));
    if (qos == 0) {
      // While the connection is being repaired a QoS 0 message is dropped, not kept.
      if (repairing) return Token::completed();
    } else {
      auto added = requests_.add(Requests::Kind::kPublish, token);
      if (!added) return Token::completed(Error("no free packet identifier"));
      packet.packetId = *added;
      // Kept for sending again after a reconnection, with DUP set.
      store_.put(Direction::kOutgoing, packet.packetId, packet);
      if (repairing) return token;
    }
    conn = conn_;
  }
  Outgoing out = unattended(packet);
  if (qos == 0) out.written = token;
  switch (conn->send(std::move(out), handOverDeadline())) {
    case Connection::SendResult::kQueued:
      break;
    case Connection::SendResult::kClosed:
      // Caught as the connection goes: QoS 0 is dropped, as while reconnecting; QoS 1 and 2
      // stay stored and pending, to go out again after the reconnection.
      if (qos == 0) token.complete();
      break;
    case Connection::SendResult::kTimedOut:
      if (qos == 0 || takeRequest(packet.packetId, token)) {
        store_.remove(Direction::kOutgoing, packet.packetId);
        token.complete(Error("publish was broken by timeout"));
      }
      break;
  }
  return token;
}

void Client::Impl::disconnect(std::chrono::milliseconds quiesce) {
  Token done;
  if (!tasks_.spawn([this, quiesce, done] {
        runDisconnect(quiesce);
        done.complete();
      })) {
    return;
  }
  done.waitFor(quiesce);
}

bool Client::Impl::isConnected() const {
  std::lock_guard lock(mu_);
  return state_ == State::kConnected;
}

void Client::Impl::handleAck(Connection&, const Packet& ack) {
  if (const auto* suback = std::get_if<SubackPacket>(&ack)) {
    // Whatever the return codes (a refusal included), the request has been answered.
    if (auto token = takeRequest(suback->packetId, Requests::Kind::kSubscribe)) token->complete();
    return;
  }
  const auto* a = std::get_if<AckPacket>(&ack);
  if (!a) return;
  switch (a->type) {
    case PacketType::kPuback:
    case PacketType::kPubcomp:
      if (auto token = takeRequest(a->packetId, Requests::Kind::kPublish)) {
        store_.remove(Direction::kOutgoing, a->packetId);
        token->complete();
      }
      break;
    default:
      // A PUBREC is the connection's to answer, with the PUBREL that takes the message's place
      // in the store.
      break;
  }
}

void Client::Impl::deliver(const PublishPacket& p) {
  if (s_.defaultHandler) {
    Message message{p.topic, p.payload, p.qos, p.dup, p.retain, p.packetId};
    s_.defaultHandler(self_, message);
  }
  // The disconnect work and a loss handling each start on a task of their own while the program
  // or the broker waits. A thread is made ready for them once, here, after the first message's
  // handler has returned: off the way to the first message and to every request.
  if (!spareMade_.load(std::memory_order_relaxed) &&
      !spareMade_.exchange(true, std::memory_order_relaxed)) {
    tasks_.prepare();
  }
}

void Client::Impl::tick(Clock::time_point now) {
  std::vector<Token> expired;
  {
    std::lock_guard lock(mu_);
    expired = requests_.takeExpired(now);
  }
  for (Token& t : expired) t.complete(Error("subscribe timed out waiting for SUBACK"));
}

void Client::Impl::connectionLost(Connection& from, const Error& reason) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (conn_.get() != &from || destroying_) return;
    if (state_ == State::kDisconnecting || state_ == State::kDisconnected) return;
    willReconnect_ =
        s_.autoReconnect && (state_ == State::kConnected || state_ == State::kReconnecting);
    state_ = State::kDisconnecting;
    lossHandling_ = true;
    conn = conn_;
  }
  conn->stop();
  if (!tasks_.spawn([this, conn, reason] { finishLoss(conn, reason, true); })) {
    // Without a task of its own, finish on this one, which cannot wait for itself. The
    // connection is kept until the client goes, so that its last owner is never one of its
    // own tasks.
    {
      std::lock_guard lock(mu_);
      retired_.push_back(conn);
    }
    finishLoss(conn, reason, false);
  }
}

Clock::time_point Client::Impl::handOverDeadline() const {
  return Clock::now() +
         (s_.writeTimeout > Clock::duration::zero() ? s_.writeTimeout : kHandOverFallback);
}

ConnectionTiming Client::Impl::timing() const {
  ConnectionTiming t;
  t.keepAlive = s_.keepAlive;
  t.pingTimeout = s_.pingTimeout;
  if (s_.keepAliveCheckInterval) {
    t.checkInterval = *s_.keepAliveCheckInterval;
  } else if (s_.keepAlive > std::chrono::seconds(10)) {
    t.checkInterval = kKeepAliveCheck;
  } else {
    t.checkInterval = std::chrono::duration_cast<Clock::duration>(s_.keepAlive) / 4;
  }
  if (t.checkInterval <= Clock::duration::zero()) t.checkInterval = kKeepAliveCheck;
  return t;
}

bool Client::Impl::repairingLocked() const {
  return state_ == State::kReconnecting || (state_ == State::kDisconnecting && lossHandling_);
}

std::optional<Token> Client::Impl::takeRequest(uint16_t id, Requests::Kind kind) {
  std::lock_guard lock(mu_);
  return requests_.take(id, kind);
}

bool Client::Impl::takeRequest(uint16_t id, const Token& token) {
  std::lock_guard lock(mu_);
  return requests_.take(id, token);
}

void Client::Impl::finishAttempt(State next) {
  {
    std::lock_guard lock(mu_);
    state_ = next;
    attemptRunning_ = false;
  }
  cv_.notify_all();
}

Result<Link> Client::Impl::attempt() {
  std::optional<uint8_t> fixed;
  {
    std::lock_guard lock(mu_);
    fixed = level_;
  }
  return handshake_.attempt(s_.brokers, fixed);
}

void Client::Impl::runConnect(Token token) {
  for (;;) {
    auto result = attempt();
    if (result.ok()) {
      store_.reset();  // Clean Session: nothing of an earlier session is kept
      {
        std::lock_guard lock(mu_);
        level_ = result->level;
      }
      if (auto conn = establish(std::move(*result))) {
        token.complete();
        // This task goes on as the connection's loop: one thread fewer on the way to the
        // program's first request.
        conn->runLoop();
      } else {
        token.complete(Error("client destroyed"));
      }
      return;
    }
    bool retry = false;
    if (s_.connectRetry) {
      std::unique_lock lock(mu_);
      retry = !cv_.wait_for(lock, s_.connectRetryInterval,
                            [&] { return destroying_ || state_ != State::kConnecting; });
      if (state_ != State::kConnecting || destroying_) retry = false;
    }
    if (!retry) {
      store_.close();
      finishAttempt(State::kDisconnected);
      token.complete(result.error());
      return;
    }
  }
}

// Sets up a connection that the broker has accepted: its loop made ready, connected, the
// on-connect handler started, stored packets sent again. Gives the connection, whose loop the
// caller then runs; none when the client is going away or the loop could not be made.
std::shared_ptr<Connection> Client::Impl::establish(Link link) {
  auto conn = std::make_shared<Connection>(*this, store_, std::move(link.transport),
                                           std::move(link.decoder), timing());
  std::optional<Error> failed;
  {
    std::lock_guard lock(mu_);
    // Started only once it is sure to be kept: joining a started connection waits for its
    // loop, which only the caller runs.
    failed = destroying_ ? Error("client destroyed") : conn->start();
    if (!failed) {
      conn_ = conn;
      // A disconnect asked for during the attempt keeps its state and, finding the new
      // connection, sends DISCONNECT on it.
      if (state_ == State::kConnecting || state_ == State::kReconnecting) {
        state_ = State::kConnected;
      }
      attemptRunning_ = false;
    }
  }
  if (failed) {
    conn->stop();
    conn->join();
    store_.close();
    finishAttempt(State::kDisconnected);
    return nullptr;
  }
  if (s_.onConnect) tasks_.spawn([this] { s_.onConnect(self_); });
  resendStored(*conn);
  cv_.notify_all();
  return conn;
}

// What a reconnection restores: unacknowledged outgoing publications (DUP set) and PUBRELs.
// Received messages not yet acknowledged are dropped; the broker sends them again if it keeps
// the session.
void Client::Impl::resendStored(Connection& conn) {
  for (const Packet& p : store_.all(Direction::kIncoming)) {
    if (const auto* pub = std::get_if<PublishPacket>(&p)) {
      if (pub->qos == 1) store_.remove(Direction::kIncoming, pub->packetId);
    }
  }
  for (Packet p : store_.all(Direction::kOutgoing)) {
    if (auto* pub = std::get_if<PublishPacket>(&p)) pub->dup = true;
    conn.send(unattended(p), handOverDeadline());
  }
}

void Client::Impl::finishLoss(std::shared_ptr<Connection> conn, Error reason, bool canJoin) {
  // Every messageHandler call of the lost connection returns before the loss is reported.
  if (canJoin) conn->join();
  bool reconnect = false;
  std::vector<Token> failedSubs;
  std::vector<Token> failedPubs;
  {
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
    reconnect = willReconnect_ && !destroying_;
    state_ = reconnect ? State::kReconnecting : State::kDisconnected;
    failedSubs = requests_.takeAll(Requests::Kind::kSubscribe);
    if (!reconnect) failedPubs = requests_.takeAll(Requests::Kind::kPublish);
    if (reconnect) attemptRunning_ = true;
    lossHandling_ = false;
  }
  cv_.notify_all();
  for (Token& t : failedSubs) t.complete(Error("connection lost before Subscribe completed"));
  for (Token& t : failedPubs) t.complete(Error("connection lost before Publish completed"));
  if (!reconnect) store_.close();
  if (reconnect && !tasks_.spawn([this] { runReconnect(); })) {
    finishAttempt(State::kDisconnected);
  }
  if (s_.onConnectionLost) {
    tasks_.spawn([this, reason] { s_.onConnectionLost(self_, reason); });
  }
}

void Client::Impl::runReconnect() {
  bool goOn = waitBeforeNextTry(lossBackoff_.next(Clock::now()));
  while (goOn) {
    auto result = attempt();
    if (result.ok()) {
      if (auto conn = establish(std::move(*result))) conn->runLoop();
      return;
    }
    // Failed attempts are not reported; the next one just waits longer.
    goOn = waitBeforeNextTry(attemptBackoff_.next(Clock::now()));
  }
  // The program's disconnect, if it is waiting for this reconnection, finishes the change.
  {
    std::lock_guard lock(mu_);
    attemptRunning_ = false;
  }
  cv_.notify_all();
}

// Waits out `delay`, then gives true if the client is still reconnecting. The program's
// disconnect does not cut the delay short: it is noticed once the delay is over, so that its
// DISCONNECT work follows the reconnection's last try and delay. Only the client's end wakes
// the wait early, so a destructor never waits for a delay of up to the maximum interval.
bool Client::Impl::waitBeforeNextTry(Clock::duration delay) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, delay, [&] { return destroying_; });
  return !destroying_ && state_ == State::kReconnecting;
}

void Client::Impl::runDisconnect(std::chrono::milliseconds quiesce) {
  std::shared_ptr<Connection> conn;
  {
    std::unique_lock lock(mu_);
    if (state_ == State::kDisconnected) return;
    if (state_ == State::kDisconnecting && lossHandling_) {
      // The planned reconnection is given up; the loss itself is still reported.
      willReconnect_ = false;
      cv_.wait(lock, [&] { return !lossHandling_; });
      return;
    }
    if (state_ == State::kDisconnecting) return;  // another disconnect is under way
    state_ = State::kDisconnecting;
    // An attempt under way ends first; a reconnection ends after its try and, where that try
    // fails, the delay after it. Both are bounded, and the destructor ends a delay at once.
    cv_.wait(lock, [&] { return !attemptRunning_; });
    conn = conn_;
    if (!conn) {
      state_ = State::kDisconnected;
      lock.unlock();
      cv_.notify_all();
      return;
    }
  }
  Token written;
  auto handOver = Clock::now() + quiesce;
  Outgoing goodbye = unattended(EmptyPacket{PacketType::kDisconnect});
  goodbye.written = written;
  if (conn->send(std::move(goodbye), handOver) == Connection::SendResult::kQueued) {
    written.waitFor(quiesce);
  }
  conn->stop();
  conn->join();
  std::vector<Token> failed;
  {
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
    state_ = State::kDisconnected;
    failed = requests_.takeAll();
  }
  cv_.notify_all();
  for (Token& t : failed) t.complete(Error("client disconnected before the operation completed"));
  store_.close();
}

Client::Client(ClientSettings settings)
    : impl_(std::make_unique<Impl>(*this, std::move(settings))) {}
Client::~Client() = default;
Token Client::connect() { return impl_->connect(); }
Token Client::subscribe(const std::string& topicFilter, uint8_t qos) {
  return impl_->subscribe(topicFilter, qos);
}
Token Client::publish(const std::string& topic, uint8_t qos, bool retain,
                      std::string_view payload) {
  return impl_->publish(topic, qos, retain, payload);
}
void Client::disconnect(std::chrono::milliseconds quiesce) { impl_->disconnect(quiesce); }
bool Client::isConnected() const { return impl_->isConnected(); }

}  // namespace mqtt
