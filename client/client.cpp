// The client's states and its tasks: connect, the loss handling, the reconnection and the
// disconnect, and the set-up of a connection on each accepted stream the connector brings. The
// attempts and the back-offs are the connector's, subscribe and publish are operations.cpp's, and
// connections do the I/O; this file decides what their events mean.
//
// Every task runs on a thread of the task group, and no thread starts anywhere else: spawn()
// hands a task to a thread whose task has ended, or starts a thread; prepare() starts one ahead,
// to wait for the next task, in the one place the table names.
// clang-format off
// | task               | runs on                                 | started by                          | ends when
// |--------------------|-----------------------------------------|-------------------------------------|-----------------------------------
// | connect            | a group thread                          | connect()                           | its attempts have failed, or it
// |                    |                                         |                                     | goes on as the connection's loop
// | reconnection       | a group thread                          | the loss handling, when the state   | given up, or it goes on as the
// |                    |                                         | becomes reconnecting                | connection's loop
// | connection's loop  | the connect or reconnection task's      | establish()'s caller                | the connection is stopped
// | delivery           | a group thread (startTask)              | the loop, at the first message read | reading has ended, queue drained
// | on-connect handler | a group thread, made ready when the     | establish()                         | the handler returns
// |                    | CONNECT is written (the constructor)    |                                     |
// | loss handling      | a group thread, else the reporting one  | connectionLost()                    | it has started the next two
// | reconnection, lost | a group thread each                     | the loss handling                   | as above; the handler returns
// | handler            |                                         |                                     |
// | disconnect work    | the caller's, up to a step that would   | disconnect()                        | disconnected, or the loss handling
// |                    | wait; from there, or from the start in  |                                     | it waited for has ended
// |                    | any state but connected, a group thread |                                     |
// clang-format on
#include <utility>

#include "client_errors.h"
#include "client_impl.h"
#include "codec.h"

namespace mqtt {

void Client::Impl::setStateLocked(State next) {
  if (state_ == State::kDestroying) return;
  state_ = next;
  cv_.notifyAll();
}

Client::Impl::Impl(Client& self, ClientSettings settings)
    : self_(self),
      s_(std::move(settings)),
      timing_(ConnectionTiming::from(s_)),
      // The on-connect handler must have started before the connect token completes. Its
      // thread starts while the broker has the CONNECT, rather than between the CONNACK and the
      // token; if it cannot, the handler's spawn tries again then.
      connector_(s_, [this] {
        if (s_.onConnect) tasks_.prepare();
      }) {}

Client::Impl::~Impl() {
  std::shared_ptr<Connection> conn;
  std::vector<Token> pending;
  {
    MutexLock lock(mu_);
    setStateLocked(State::kDestroying);
    conn = conn_;
    pending = requests_.takeAll();
  }
  if (conn) conn->stop();
  for (Token& t : pending) t.complete(errors::clientDestroyed());
  tasks_.waitAll();
  {
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    if (state_ != State::kDisconnected) {
      return Token::completed(errors::alreadyConnecting());
    }
    setStateLocked(State::kConnecting);
  }
  store_.open();
  if (!tasks_.spawn([this, token] { runConnect(token); })) {
    store_.close();
    {
      MutexLock lock(mu_);
      setStateLocked(State::kDisconnected);
    }
    token.complete(errors::cannotStartConnectTask());
  }
  return token;
}

void Client::Impl::disconnect(std::chrono::milliseconds quiesce) {
  // The usual disconnect, from a connection that is up, with the socket taking the DISCONNECT
  // at once and no message left to deliver, waits for nothing and is done right here: a task
  // for it would cost two hand-overs, a wake-up and a sleep on each side, for no wait. The
  // first step that would wait hands the rest to a task of its own, which the call waits for
  // until the quiesce time is up, as it waits for the whole work in every other state.
  if (auto conn = takeConnectedToClose()) {
    Goodbye goodbye{std::move(conn), Token(), false};
    if (sayGoodbye(goodbye, Clock::now(), Clock::duration::zero()) &&
        closeAfterGoodbye(goodbye, false)) {
      return;
    }
    const Clock::time_point deadline = Clock::now() + quiesce;
    Token done;
    if (tasks_.spawn([this, goodbye, deadline, quiesce, done]() mutable {
          sayGoodbye(goodbye, deadline, quiesce);
          closeAfterGoodbye(goodbye, true);
          done.complete();
        })) {
      done.waitFor(quiesce);
      return;
    }
    // No task could start: the rest is done here within the quiesce time, and the connection's
    // tasks end on their own, as they do when nothing is left to deliver.
    sayGoodbye(goodbye, deadline, deadline - Clock::now());
    goodbye.conn->stop();
    endDisconnect(goodbye.conn, false);
    return;
  }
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
  MutexLock lock(mu_);
  return state_ == State::kConnected;
}

void Client::Impl::connectionLost(Connection& from, const Error& reason) {
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(mu_);
    // Dropped while a loss or the program's disconnect is under way, or once destroying.
    if (conn_.get() != &from || state_ != State::kConnected) return;
    setStateLocked(s_.autoReconnect ? State::kHandlingLoss : State::kHandlingLastLoss);
    conn = conn_;
  }
  conn->stop();
  if (!tasks_.spawn([this, conn, reason] { runLossHandling(conn, reason, true); })) {
    // Without a task of its own, finish on this one, which cannot wait for itself. The
    // connection is kept until the client goes, so that its last owner is never one of its
    // own tasks.
    {
      MutexLock lock(mu_);
      retired_.push_back(conn);
    }
    runLossHandling(conn, reason, false);
  }
}

bool Client::Impl::pauseIn(State state, Clock::duration delay, bool endsWhenStateChanges) {
  MutexLock lock(mu_);
  cv_.waitFor(lock, delay, [&]() REQUIRES(mu_) {
    return state_ == State::kDestroying || (endsWhenStateChanges && state_ != state);
  });
  return state_ == state;
}

void Client::Impl::runConnect(Token token) {
  // A connection that the last disconnect left ending on its own ends before this one starts,
  // so that no handler call of the old one meets the new one's.
  std::vector<std::shared_ptr<Connection>> old;
  {
    MutexLock lock(mu_);
    old.swap(retired_);
  }
  for (auto& conn : old) conn->join();
  old.clear();
  // The program's disconnect ends the connect-retry wait at once: the operation then completes
  // with the last attempt's failure, once the client is disconnected.
  auto accepted = connector_.connect(
      [this](Clock::duration delay) { return pauseIn(State::kConnecting, delay, true); });
  if (!accepted.ok()) {
    store_.close();
    {
      MutexLock lock(mu_);
      setStateLocked(State::kDisconnected);
    }
    token.complete(accepted.error());
    return;
  }
  store_.reset();  // Clean Session: nothing of an earlier session is kept
  auto conn = establish(std::move(*accepted));
  if (!conn) {
    token.complete(errors::clientDestroyed());
    return;
  }
  token.complete();
  // This task goes on as the connection's loop: one thread fewer on the way to the program's
  // first request.
  conn->runLoop();
}

// Sets up a connection on a stream the broker has accepted: its loop made ready, connected, the
// on-connect handler started, stored packets sent again. Gives the connection, whose loop the
// caller then runs; none when the client is going away or the loop could not be made.
std::shared_ptr<Connection> Client::Impl::establish(Accepted accepted) {
  auto conn = std::make_shared<Connection>(*this, store_, std::move(accepted.transport),
                                           std::move(accepted.decoder), timing_);
  std::optional<Error> failed;
  bool disconnectWaits = false;
  {
    MutexLock lock(mu_);
    // Started only once it is sure to be kept: joining a started connection waits for its
    // loop, which only the caller runs.
    failed = state_ == State::kDestroying ? errors::clientDestroyed() : conn->start();
    if (!failed) {
      conn_ = conn;
      // A disconnect asked for during the attempt finds the new connection once it is set up,
      // and sends DISCONNECT on it.
      disconnectWaits = state_ == State::kAwaitingAttempt;
      if (!disconnectWaits) setStateLocked(State::kConnected);
    }
  }
  if (failed) {
    conn->stop();
    conn->join();
    store_.close();
    MutexLock lock(mu_);
    setStateLocked(State::kDisconnected);
    return nullptr;
  }
  if (s_.onConnect) tasks_.spawn([this] { s_.onConnect(self_); });
  resendStored(*conn);
  if (disconnectWaits) {
    MutexLock lock(mu_);
    setStateLocked(State::kDisconnecting);
  }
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

void Client::Impl::runLossHandling(std::shared_ptr<Connection> conn, Error reason, bool canJoin) {
  // Every messageHandler call of the lost connection returns before the loss is reported.
  if (canJoin) conn->join();
  bool reconnect = false;
  std::vector<Token> failedSubs;
  std::vector<Token> failedPubs;
  {
    MutexLock lock(mu_);
    if (conn_ == conn) conn_.reset();
    reconnect = state_ == State::kHandlingLoss;
    setStateLocked(reconnect ? State::kReconnecting : State::kDisconnected);
    failedSubs = requests_.takeAll(Requests::Kind::kSubscribe);
    if (!reconnect) failedPubs = requests_.takeAll(Requests::Kind::kPublish);
  }
  for (Token& t : failedSubs) t.complete(errors::lostBeforeSubscribe());
  for (Token& t : failedPubs) t.complete(errors::lostBeforePublish());
  if (!reconnect) store_.close();
  if (reconnect && !tasks_.spawn([this] { runReconnect(); })) {
    MutexLock lock(mu_);
    setStateLocked(State::kDisconnected);
  }
  if (s_.onConnectionLost) {
    tasks_.spawn([this, reason] { s_.onConnectionLost(self_, reason); });
  }
}

void Client::Impl::runReconnect() {
  // The program's disconnect does not cut a delay short: it is noticed once the delay is over,
  // so that its work follows the reconnection's last try and delay. Only the client's end wakes
  // a delay early, so a destructor never waits for one of up to the maximum interval.
  auto accepted = connector_.reconnect(
      [this](Clock::duration delay) { return pauseIn(State::kReconnecting, delay, false); });
  if (accepted) {
    if (auto conn = establish(std::move(*accepted))) conn->runLoop();
    return;
  }
  MutexLock lock(mu_);
  setStateLocked(State::kDisconnected);
}

void Client::Impl::runDisconnect(std::chrono::milliseconds quiesce) {
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(mu_);
    switch (state_) {
      case State::kHandlingLoss:
        // The planned reconnection is given up; the loss itself is still reported.
        setStateLocked(State::kHandlingLastLoss);
        [[fallthrough]];
      case State::kHandlingLastLoss:
        cv_.wait(lock, [&]() REQUIRES(mu_) { return state_ != State::kHandlingLastLoss; });
        return;
      case State::kConnecting:
      case State::kReconnecting:
        // The attempt ends first; a reconnection ends after its try and, where that try fails,
        // the delay after it. Both are bounded, and the destructor ends a delay at once.
        setStateLocked(State::kAwaitingAttempt);
        cv_.wait(lock, [&]() REQUIRES(mu_) { return state_ != State::kAwaitingAttempt; });
        if (state_ != State::kDisconnecting) return;
        break;
      case State::kConnected:
        setStateLocked(State::kDisconnecting);
        break;
      default:
        return;  // disconnected, another disconnect under way, or destroying
    }
    conn = conn_;
    if (!conn) {
      setStateLocked(State::kDisconnected);
      return;
    }
  }
  Goodbye goodbye{std::move(conn), Token(), false};
  sayGoodbye(goodbye, Clock::now() + quiesce, quiesce);
  closeAfterGoodbye(goodbye, true);
}

std::shared_ptr<Connection> Client::Impl::takeConnectedToClose() {
  MutexLock lock(mu_);
  if (state_ != State::kConnected || !conn_) return nullptr;
  setStateLocked(State::kDisconnecting);
  return conn_;
}

bool Client::Impl::sayGoodbye(Goodbye& goodbye, Clock::time_point deadline,
                              Clock::duration wait) {
  if (!goodbye.handed) {
    Outgoing packet = unattended(EmptyPacket{PacketType::kDisconnect});
    packet.written = goodbye.written;
    const Connection::SendResult sent = goodbye.conn->send(std::move(packet), deadline);
    if (sent == Connection::SendResult::kTimedOut) return false;
    goodbye.handed = true;
    // Closed meanwhile: nothing is written any more, and nothing is left to wait for.
    if (sent != Connection::SendResult::kQueued) return true;
  }
  return goodbye.written.waitFor(wait);
}

bool Client::Impl::closeAfterGoodbye(Goodbye& goodbye, bool mayJoin) {
  goodbye.conn->stop();
  // The connection's tasks now end on their own. Waited for only while delivery still has
  // messages, whose lines come before the disconnect's end; otherwise kept, unjoined, until the
  // next connect or the client's end, so that the work ends without a wake-up from each task.
  const bool joined = !goodbye.conn->handlersDone();
  if (joined) {
    if (!mayJoin) return false;
    goodbye.conn->join();
  }
  endDisconnect(goodbye.conn, joined);
  return true;
}

void Client::Impl::endDisconnect(const std::shared_ptr<Connection>& conn, bool joined) {
  std::vector<Token> failed;
  {
    MutexLock lock(mu_);
    if (!joined) retired_.push_back(conn);
    if (conn_ == conn) conn_.reset();
    setStateLocked(State::kDisconnected);
    failed = requests_.takeAll();
  }
  for (Token& t : failed) t.complete(errors::disconnectedBeforeCompletion());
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
