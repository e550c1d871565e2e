// Internal to the client library.
// Client::Impl, the client behind the public handle: its states, the lock that guards them, and
// the parts it runs (the connector, the connections, the task group). Its operations on a live
// connection are in operations.cpp; the states, the connection's set-up and the tasks in
// client.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "connection.h"
#include "connector.h"
#include "mutex.h"
#include "requests.h"
#include "store.h"
#include "tasks.h"

namespace mqtt {

// Thread rule: any thread. One mutex, mu_, guards the state and what goes with it.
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
  Recipient recipient() override { return {s_.defaultHandler, &self_}; }
  void tick(Clock::time_point now) override;
  void connectionLost(Connection& from, const Error& reason) override;

 private:
  // Seen from outside there are five: disconnected, connecting, connected, reconnecting and
  // disconnecting. Disconnecting is four here, told apart by what is under way: kHandlingLoss,
  // kHandlingLastLoss, kAwaitingAttempt and kDisconnecting. kDestroying is the client's end.
  enum class State {
    kDisconnected,
    kConnecting,        // the connect task's attempts run
    kConnected,         // conn_ is up
    kHandlingLoss,      // a loss is accepted and its handling runs; a reconnection follows
    kHandlingLastLoss,  // as above, but no reconnection follows
    kReconnecting,      // the reconnection task's attempts run
    kAwaitingAttempt,   // the program's disconnect waits for the attempt under way to end
    kDisconnecting,     // the program's disconnect sends DISCONNECT on conn_ and closes it
    kDestroying,        // the destructor has begun: no connection is kept, every wait ends
  };
  // A loss is under way: subscribe fails at once, a QoS 0 publish is dropped.
  static bool repairing(State s) {
    return s == State::kHandlingLoss || s == State::kHandlingLastLoss || s == State::kReconnecting;
  }

  // set in the constructor, never changed
  Client& self_;
  const ClientSettings s_;
  const ConnectionTiming timing_;

  // Each with its own rule: the store locks itself; the connector runs on the one connect or
  // reconnection task of the moment.
  Store store_;
  Connector connector_;
  mutable Mutex mu_;
  CondVar cv_;  // state_ changed (setStateLocked)
  // guarded by mu_
  State state_ GUARDED_BY(mu_) = State::kDisconnected;
  std::shared_ptr<Connection> conn_ GUARDED_BY(mu_);
  Requests requests_ GUARDED_BY(mu_);
  // Stopped connections not yet joined: the one a disconnect left ending on its own, one whose
  // loss was handled on its own task. Joined by the next connect or the destructor.
  std::vector<std::shared_ptr<Connection>> retired_ GUARDED_BY(mu_);

  // Last, so that it is destroyed (and its tasks waited for) before the members they use.
  TaskGroup tasks_;

  // The one place where state_ changes: it makes the change and wakes every wait on the state
  // (the disconnect work, the connector's pauses). Of a loss report and a disconnect that race,
  // exactly one wins, since each change is one step under mu_; a change asked for once
  // destroying has begun is dropped. The transitions:
  // clang-format off
  // | from                       | event                                              | to
  // |----------------------------|----------------------------------------------------|----------------------------
  // | disconnected               | connect()                                          | connecting
  // | connecting                 | the attempts fail                                  | disconnected
  // | connecting, reconnecting   | the connector brings an accepted stream, set up    | connected
  // | connected                  | a loss (automatic reconnection on / off)           | handlingLoss / handlingLastLoss
  // | handlingLoss               | the program's disconnect                           | handlingLastLoss
  // | handlingLoss               | the lost connection's tasks have ended             | reconnecting
  // | handlingLastLoss           | the lost connection's tasks have ended             | disconnected
  // | reconnecting               | an attempt fails                                   | reconnecting: delay, next one
  // | connecting, reconnecting   | the program's disconnect                           | awaitingAttempt
  // | awaitingAttempt            | the attempt brings an accepted stream, set up      | disconnecting
  // | awaitingAttempt            | the attempts end without one                       | disconnected
  // | connected                  | the program's disconnect                           | disconnecting
  // | disconnecting              | the connection closed, its tasks ended             | disconnected
  // | connecting, reconnecting,  | the task cannot start, or the connection's loop    | disconnected
  // | awaitingAttempt            | cannot be made                                     |
  // | any                        | the destructor                                     | destroying, for good
  // clang-format on
  void setStateLocked(State next) REQUIRES(mu_);
  // The connector's pause: waits up to `delay` while the state is `state`, or only until the
  // client's end; then gives whether the state is still `state`.
  bool pauseIn(State state, Clock::duration delay, bool endsWhenStateChanges) EXCLUDES(mu_);
  Clock::time_point handOverDeadline() const;
  std::optional<Token> takeRequest(uint16_t id, Requests::Kind kind) EXCLUDES(mu_);
  bool takeRequest(uint16_t id, const Token& token) EXCLUDES(mu_);

  void runConnect(Token token);
  std::shared_ptr<Connection> establish(Accepted accepted);
  void resendStored(Connection& conn);
  void runLossHandling(std::shared_ptr<Connection> conn, Error reason, bool canJoin);
  void runReconnect();
  void runDisconnect(std::chrono::milliseconds quiesce);
  // The disconnect of a connection that is up, in steps that the caller or its task takes.
  struct Goodbye {
    std::shared_ptr<Connection> conn;
    Token written;        // the DISCONNECT has been written, or never will be
    bool handed = false;  // it is queued, or the connection closed first
  };
  // Connected to disconnecting, with the connection to close; null in any other state.
  std::shared_ptr<Connection> takeConnectedToClose() EXCLUDES(mu_);
  // Hands the DISCONNECT over, waiting for room until `deadline`, then at most `wait` for its
  // write. True once it is written or never will be.
  bool sayGoodbye(Goodbye& goodbye, Clock::time_point deadline, Clock::duration wait);
  // Closes the connection and ends the disconnect, waiting for delivery's last lines when it
  // has any; false, and nothing ended, where it has and not `mayJoin`.
  bool closeAfterGoodbye(Goodbye& goodbye, bool mayJoin);
  // Disconnected at last; the requests still open fail. The connection is kept for a later
  // join when not `joined`.
  void endDisconnect(const std::shared_ptr<Connection>& conn, bool joined) EXCLUDES(mu_);
};

}  // namespace mqtt
