// The client's state machine: connect with the protocol fall-back, the operations, loss
// handling and reconnection. Connections do the I/O; this file decides what their events mean.
//
// States: disconnected -> connecting -> connected -> disconnecting -> disconnected, and on a
// loss connected -> disconnecting -> reconnecting -> connected. Every change happens under mu_,
// so of a loss report and a disconnect that race, exactly one wins.
#include "client.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "backoff.h"
#include "codec.h"
#include "connection.h"
#include "dial.h"
#include "store.h"
#include "transport.h"

namespace mqtt {
namespace {

constexpr auto kHandOverFallback = std::chrono::seconds(30);  // used while writeTimeout is 0

const char* refusalText(uint8_t code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server Unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not Authorized";
    case 255:
      return "protocol Violation";
    default:
      return nullptr;
  }
}

Error networkError(const Error& cause) { return Error("network Error : " + cause.text()); }

// MQTT topic filter rules: '#' only as the whole last level, '+' only as a whole level.
std::optional<Error> checkTopicFilter(const std::string& filter) {
  if (filter.empty()) return Error("invalid topic filter: empty");
  if (filter.size() > 65535) return Error("invalid topic filter: longer than 65535 bytes");
  size_t levelStart = 0;
  for (size_t i = 0; i <= filter.size(); ++i) {
    if (i == filter.size() || filter[i] == '/') {
      std::string_view level(filter.data() + levelStart, i - levelStart);
      bool wild = level.find_first_of("+#") != std::string_view::npos;
      if (wild && level.size() != 1) return Error("invalid topic filter: " + filter);
      if (level == "#" && i != filter.size()) return Error("invalid topic filter: " + filter);
      levelStart = i + 1;
    }
  }
  return std::nullopt;
}

std::optional<Error> checkTopicName(const std::string& topic) {
  if (topic.empty()) return Error("invalid topic: empty");
  if (topic.size() > 65535) return Error("invalid topic: longer than 65535 bytes");
  if (topic.find_first_of("+#") != std::string::npos) {
    return Error("invalid topic: wildcards are not allowed in a topic name: " + topic);
  }
  return std::nullopt;
}

// Threads the client starts besides a connection's own: connect and reconnection tasks, loss
// handling, handler calls, disconnect work. They run detached and are counted, so that a
// program that never destroys its client leaves no finished thread unjoined behind it, while
// the client's destructor can still wait for every one. Thread rule: any thread.
class TaskGroup {
 public:
  ~TaskGroup() { waitAll(); }

  bool spawn(std::function<void()> body) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      std::thread([this, body = std::move(body)]() mutable {
        body();
        // What the task captured goes before the count drops: the waiter may destroy what
        // those captures point into as soon as it sees zero.
        body = nullptr;
        std::lock_guard lock(mu_);
        if (--running_ == 0) idle_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
      return false;
    }
    return true;
  }

  // Tasks may start tasks; the count covers them too.
  void waitAll() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace

std::optional<Error> ClientSettings::addBroker(std::string_view url) {
  constexpr std::string_view kScheme = "tcp://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return Error("unsupported broker address (only tcp://host:port): " + std::string(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  BrokerAddress address;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return Error("invalid broker address: " + std::string(url));
    address.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid broker address: " + std::string(url));
      portText = after.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (address.host.empty()) return Error("invalid broker address: " + std::string(url));
  if (!portText.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
      return Error("invalid broker port: " + std::string(url));
    }
    address.port = static_cast<uint16_t>(port);
  }
  brokers.push_back(std::move(address));
  return std::nullopt;
}

class Client::Impl final : public ConnectionOwner {
 public:
  Impl(Client& self, ClientSettings settings)
      : self_(self),
        s_(std::move(settings)),
        dialer_(s_.dialTimeout),
        lossBackoff_(s_.initialReconnectDelay, s_.maxReconnectInterval, s_.lossRepeatWindow, true),
        attemptBackoff_(s_.initialReconnectDelay, s_.maxReconnectInterval, s_.connectTimeout,
                        false) {
    if (s_.protocolVersion == 3 || s_.protocolVersion == 4) {
      level_ = static_cast<uint8_t>(s_.protocolVersion);
    }
  }

  ~Impl() override {
    std::shared_ptr<Connection> conn;
    std::vector<Token> pending;
    {
      std::lock_guard lock(mu_);
      destroying_ = true;
      conn = conn_;
      pending = takePendingLocked(nullptr);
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

  Token connect() {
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

  Token subscribe(const std::string& filter, uint8_t qos) {
    if (auto err = checkTopicFilter(filter)) return Token::completed(*err);
    if (qos > 2)
      return Token::completed(Error("invalid QoS for subscribe: " + std::to_string(qos)));
    Token token;
    std::shared_ptr<Connection> conn;
    uint16_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kReconnecting || (state_ == State::kDisconnecting && lossHandling_)) {
        return Token::completed(Error("not currently connected and ResumeSubs not set"));
      }
      if (state_ != State::kConnected || !conn_) {
        return Token::completed(Error("not currently connected"));
      }
      auto allocated = allocateIdLocked();
      if (!allocated) return Token::completed(Error("no free packet identifier"));
      id = *allocated;
      pending_.emplace(id, Pending{Pending::Kind::kSubscribe, token, std::nullopt});
      conn = conn_;
    }
    std::string bytes = encode(SubscribePacket{id, {{filter, qos}}});
    // A failed write shows its own text; the loss it also causes then finds the token done.
    auto sent = conn->send({PacketType::kSubscribe, std::move(bytes), std::nullopt, token},
                           handOverDeadline());
    if (sent == Connection::SendResult::kTimedOut) {
      if (takePending(id, token)) token.complete(Error("subscribe was broken by timeout"));
      return token;
    }
    // kClosed: the connection is going away, and its loss handling (or the disconnect) settles
    // every pending request with its own text.
    {
      // Keeps a broker that holds the connection but never answers from stalling the caller;
      // the keep-alive ticks check it (tick()).
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it != pending_.end() && it->second.token == token) {
        it->second.deadline = Clock::now() + s_.subackTimeout;
      }
    }
    return token;
  }

  Token publish(const std::string& topic, uint8_t qos, bool retain, std::string_view payload) {
    if (auto err = checkTopicName(topic)) return Token::completed(*err);
    if (qos > 2) return Token::completed(Error("invalid QoS for publish: " + std::to_string(qos)));
    if (payload.size() > kMaxRemainingLength - 2 - topic.size() - 2) {
      return Token::completed(Error("payload too large"));
    }
    PublishPacket packet{false, qos, retain, topic, 0, std::string(payload)};
    Token token;
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      bool repairing =
          state_ == State::kReconnecting || (state_ == State::kDisconnecting && lossHandling_);
      bool connected = state_ == State::kConnected && conn_;
      if (!repairing && !connected) return Token::completed(Error("not currently connected"));
      if (qos == 0) {
        // While the connection is being repaired a QoS 0 message is dropped, not kept.
        if (repairing) return Token::completed();
      } else {
        auto allocated = allocateIdLocked();
        if (!allocated) return Token::completed(Error("no free packet identifier"));
        packet.packetId = *allocated;
        pending_.emplace(packet.packetId, Pending{Pending::Kind::kPublish, token, std::nullopt});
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
        if (qos == 0 || takePending(packet.packetId, token)) {
          store_.remove(Direction::kOutgoing, packet.packetId);
          token.complete(Error("publish was broken by timeout"));
        }
        break;
    }
    return token;
  }

  void disconnect(std::chrono::milliseconds quiesce) {
    Token done;
    if (!tasks_.spawn([this, quiesce, done] {
          runDisconnect(quiesce);
          done.complete();
        })) {
      return;
    }
    done.waitFor(quiesce);
  }

  bool isConnected() const {
    std::lock_guard lock(mu_);
    return state_ == State::kConnected;
  }

  // ConnectionOwner

  void handleAck(Connection& from, const Packet& ack) override {
    if (const auto* suback = std::get_if<SubackPacket>(&ack)) {
      // Whatever the return codes (a refusal included), the request has been answered.
      if (auto token = takePendingOfKind(suback->packetId, Pending::Kind::kSubscribe)) {
        token->complete();
      }
      return;
    }
    const auto* a = std::get_if<AckPacket>(&ack);
    if (!a) return;
    switch (a->type) {
      case PacketType::kPuback:
      case PacketType::kPubcomp:
        if (auto token = takePendingOfKind(a->packetId, Pending::Kind::kPublish)) {
          store_.remove(Direction::kOutgoing, a->packetId);
          token->complete();
        }
        break;
      case PacketType::kPubrec: {
        AckPacket pubrel{PacketType::kPubrel, a->packetId};
        store_.put(Direction::kOutgoing, a->packetId, pubrel);
        from.send(unattended(pubrel), Clock::time_point::max());
        break;
      }
      default:
        break;
    }
  }

  void deliver(const PublishPacket& p) override {
    if (!s_.defaultHandler) return;
    Message message{p.topic, p.payload, p.qos, p.dup, p.retain, p.packetId};
    s_.defaultHandler(self_, message);
  }

  void tick(Clock::time_point now) override {
    std::vector<Token> expired;
    {
      std::lock_guard lock(mu_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline && *it->second.deadline <= now) {
          expired.push_back(it->second.token);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Token& t : expired) t.complete(Error("subscribe timed out waiting for SUBACK"));
  }

  void connectionLost(Connection& from, const Error& reason) override {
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
      // connection is kept until the client goes, so that its last owner is never one of
      // its own tasks.
      {
        std::lock_guard lock(mu_);
        retired_.push_back(conn);
      }
      finishLoss(conn, reason, false);
    }
  }

 private:
  enum class State { kDisconnected, kConnecting, kConnected, kDisconnecting, kReconnecting };

  struct Pending {
    enum class Kind { kSubscribe, kPublish } kind;
    Token token;
    std::optional<Clock::time_point> deadline;  // for an answer; none for publications
  };

  struct Established {
    std::unique_ptr<Transport> link;
    Decoder decoder;
    uint8_t level;
  };

  Clock::time_point handOverDeadline() const {
    return Clock::now() +
           (s_.writeTimeout > Clock::duration::zero() ? s_.writeTimeout : kHandOverFallback);
  }

  ConnectionTiming timing() const {
    ConnectionTiming t;
    t.keepAlive = s_.keepAlive;
    t.pingTimeout = s_.pingTimeout;
    if (s_.keepAliveCheckInterval) {
      t.checkInterval = *s_.keepAliveCheckInterval;
    } else if (s_.keepAlive > std::chrono::seconds(10)) {
      t.checkInterval = std::chrono::seconds(5);
    } else {
      t.checkInterval = std::chrono::duration_cast<Clock::duration>(s_.keepAlive) / 4;
    }
    if (t.checkInterval <= Clock::duration::zero()) t.checkInterval = std::chrono::seconds(5);
    return t;
  }

  std::optional<uint16_t> allocateIdLocked() {
    for (unsigned tries = 0; tries < 65535; ++tries) {
      uint16_t id = nextId_;
      nextId_ = nextId_ == 65535 ? 1 : static_cast<uint16_t>(nextId_ + 1);
      if (!pending_.count(id)) return id;
    }
    return std::nullopt;
  }

  // Removes the entry if it still belongs to `token`: true when the caller is the one to
  // complete it.
  bool takePending(uint16_t id, const Token& token) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || !(it->second.token == token)) return false;
    pending_.erase(it);
    return true;
  }

  std::optional<Token> takePendingOfKind(uint16_t id, Pending::Kind kind) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.kind != kind) return std::nullopt;
    Token token = it->second.token;
    pending_.erase(it);
    return token;
  }

  // Takes every pending entry of `kind`, or all of them when `kind` is null.
  std::vector<Token> takePendingLocked(const Pending::Kind* kind) {
    std::vector<Token> taken;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!kind || it->second.kind == *kind) {
        taken.push_back(it->second.token);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  void finishAttempt(State next) {
    {
      std::lock_guard lock(mu_);
      state_ = next;
      attemptRunning_ = false;
    }
    cv_.notify_all();
  }

  // One connection try at one level: TCP, CONNECT, the first packet.
  Result<Established> tryOnce(const BrokerAddress& broker, uint8_t level, bool& reachedBroker) {
    reachedBroker = false;
    Clock::time_point deadline = Clock::now() + s_.connectTimeout;
    auto dialed = dialer_.dial(broker.host, broker.port, deadline);
    if (!dialed.ok()) return networkError(dialed.error());
    reachedBroker = true;
    std::unique_ptr<Transport> link = std::move(*dialed);
    link->setReadDeadline(deadline);
    link->setWriteDeadline(deadline);

    ConnectPacket connect;
    connect.protocolName = level == 3 ? "MQIsdp" : "MQTT";
    connect.protocolLevel = level;
    connect.cleanSession = s_.cleanSession;
    connect.keepAliveSeconds =
        static_cast<uint16_t>(std::min<int64_t>(s_.keepAlive.count(), 65535));
    connect.clientId = s_.clientId;
    if (s_.willEnabled)
      connect.will = Will{s_.willTopic, s_.willPayload, s_.willQos, s_.willRetain};
    if (!s_.username.empty()) {
      connect.username = s_.username;
      connect.password = s_.password;
    }
    if (auto err = link->write(encode(connect))) {
      link->close();
      return networkError(*err);
    }

    Decoder decoder;
    Packet first;
    std::optional<Error> err;
    constexpr size_t kChunk = 4096;
    for (;;) {
      Decoder::Status status = decoder.next(first, err);
      if (status == Decoder::Status::kPacket) break;
      if (status == Decoder::Status::kError) {
        link->close();
        return networkError(*err);
      }
      char* space = decoder.prepare(kChunk);
      auto got = link->read(space, kChunk);
      if (!got.ok()) {
        decoder.commit(0);
        link->close();
        return networkError(got.error());
      }
      decoder.commit(*got);
      if (*got == 0) {
        link->close();
        return networkError(decoder.endOfStream());
      }
    }
    const auto* connack = std::get_if<ConnackPacket>(&first);
    if (!connack) {
      link->close();
      return networkError(Error("non-CONNACK first packet received"));
    }
    if (connack->returnCode != 0) {
      link->close();
      if (const char* text = refusalText(connack->returnCode)) return Error(text);
      return Error("connection refused with reserved CONNACK return code " +
                   std::to_string(connack->returnCode));
    }
    link->setReadDeadline(std::nullopt);
    link->setWriteDeadline(std::nullopt);
    return Established{std::move(link), std::move(decoder), level};
  }

  // One attempt: every broker in turn, each at the fixed level or 3.1.1 then 3.1.
  Result<Established> attempt() {
    std::optional<uint8_t> fixed;
    {
      std::lock_guard lock(mu_);
      fixed = level_;
    }
    std::optional<Error> last;
    for (const BrokerAddress& broker : s_.brokers) {
      bool reached = false;
      auto result = tryOnce(broker, fixed.value_or(4), reached);
      if (result.ok()) return result;
      last = result.error();
      // The fall-back only answers a failed handshake; a broker we could not reach over TCP
      // is not asked again.
      if (!fixed && reached) {
        result = tryOnce(broker, 3, reached);
        if (result.ok()) return result;
        last = result.error();
      }
    }
    return last.value_or(Error("no broker address"));
  }

  void runConnect(Token token) {
    for (;;) {
      auto result = attempt();
      if (result.ok()) {
        store_.reset();  // Clean Session: nothing of an earlier session is kept
        {
          std::lock_guard lock(mu_);
          level_ = result->level;
        }
        if (establish(std::move(*result))) {
          token.complete();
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

  // Sets up a connection that the broker has accepted: keep-alive and delivery, connected,
  // the on-connect handler, then reading and writing.
  // False when the client is going away or a task could not start.
  bool establish(Established e) {
    auto conn = std::make_shared<Connection>(*this, store_, std::move(e.link), std::move(e.decoder),
                                             timing());
    std::optional<Error> failed = conn->startKeepAliveAndDelivery();
    {
      std::lock_guard lock(mu_);
      if (destroying_) failed = Error("client destroyed");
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
      return false;
    }
    if (s_.onConnect) tasks_.spawn([this] { s_.onConnect(self_); });
    if (auto err = conn->startReaderAndWriter()) {
      connectionLost(*conn, *err);
    } else {
      resendStored(*conn);
    }
    cv_.notify_all();
    return true;
  }

  // What a reconnection restores: unacknowledged outgoing publications (DUP set) and PUBRELs.
  // Received messages not yet acknowledged are dropped; the broker sends them again if it keeps
  // the session.
  void resendStored(Connection& conn) {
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

  void finishLoss(std::shared_ptr<Connection> conn, Error reason, bool canJoin) {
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
      const Pending::Kind sub = Pending::Kind::kSubscribe;
      const Pending::Kind pub = Pending::Kind::kPublish;
      failedSubs = takePendingLocked(&sub);
      if (!reconnect) failedPubs = takePendingLocked(&pub);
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

  // Waits `delay` unless the reconnection is no longer wanted. True to go on.
  bool waitWhileReconnecting(Clock::duration delay) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, delay, [&] { return destroying_ || state_ != State::kReconnecting; });
    return !destroying_ && state_ == State::kReconnecting;
  }

  void runReconnect() {
    bool goOn = waitWhileReconnecting(lossBackoff_.next(Clock::now()));
    while (goOn) {
      auto result = attempt();
      if (result.ok()) {
        (void)establish(std::move(*result));
        return;
      }
      // Failed attempts are not reported; the next one just waits longer.
      goOn = waitWhileReconnecting(attemptBackoff_.next(Clock::now()));
    }
    // The program's disconnect, if it is waiting for this attempt, finishes the change.
    {
      std::lock_guard lock(mu_);
      attemptRunning_ = false;
    }
    cv_.notify_all();
  }

  void runDisconnect(std::chrono::milliseconds quiesce) {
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
      // An attempt under way ends first; a reconnection ends after its try and its delay.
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
      failed = takePendingLocked(nullptr);
    }
    cv_.notify_all();
    for (Token& t : failed) t.complete(Error("client disconnected before the operation completed"));
    store_.close();
  }

  Client& self_;
  const ClientSettings s_;
  Dialer dialer_;
  Store store_;
  Backoff lossBackoff_;
  Backoff attemptBackoff_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // any change of the fields below
  // guarded by mu_
  State state_ = State::kDisconnected;
  bool willReconnect_ = false;
  bool lossHandling_ = false;    // a loss is accepted and its handling has not finished
  bool attemptRunning_ = false;  // a connect or reconnection task is still trying
  bool destroying_ = false;
  std::shared_ptr<Connection> conn_;
  std::optional<uint8_t> level_;  // fixed by the first connection that succeeds
  uint16_t nextId_ = 1;           // never 0; wraps from 65535 to 1
  std::map<uint16_t, Pending> pending_;
  std::vector<std::shared_ptr<Connection>> retired_;

  // Last, so that it is destroyed (and its tasks joined) before the members they use.
  TaskGroup tasks_;
};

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
