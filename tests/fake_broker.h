// A scriptable MQTT broker that lives inside the test process, for the client's integration
// tests. It listens on 127.0.0.1 at a port the system picks, runs one script per accepted
// connection and records every packet the client sends, with the time it arrived. It speaks
// through the client library's own codec, so it checks the client's bytes only as far as the
// codec does; the codec's own tests cover the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "codec.h"
#include "loopback.h"

namespace mqtt::test {

class FakeBroker;

// A one-way latch a test opens to let a script go on ("send the next PUBLISH now").
// Thread rule: any thread. A test usually opens its gate last and returns, destroying it while
// the script's or the client's thread is still waking from the wait, or has yet to reach it;
// so the latch lives in state that copies share: a script or handler captures its gate by
// value, and every call holds on to the state until it returns.
class Gate {
 public:
  void open() const;
  bool waitFor(Clock::duration timeout) const;  // true once open
  bool isOpen() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The broker's side of one accepted connection, as its script sees it. Each expect* waits,
// bounded by the broker's expect timeout, for the next packet from the client; when that
// packet is not the one expected, or none comes, the script fails the running test with what
// arrived and stops.
// Thread rule: the script's own thread only.
class BrokerSide {
 public:
  int index() const { return index_; }  // 0 for the first connection the broker accepted

  // The next packet, whatever its type.
  Packet next();
  ConnectPacket expectConnect();
  SubscribePacket expectSubscribe();
  PublishPacket expectPublish();
  // A PUBACK, PUBREC, PUBREL or PUBCOMP with this identifier.
  void expectAck(PacketType type, uint16_t packetId);
  void expectPingreq();
  void expectDisconnect();
  // Requires: the client has closed the connection or will within the expect timeout.
  void expectPeerClose();

  // PINGREQs are answered with PINGRESP at once (and not handed to expect*) until this is
  // switched off; from then on they queue like any other packet.
  void answerPings(bool on);

  // For a flood: from now on what the client sends is read and counted by type, but neither
  // queued for expect* nor recorded, and pings go unanswered, so that a storm of the client's
  // answers costs the broker next to nothing.
  void discardIncoming();
  // Any thread: the packets of `type` discarded so far.
  size_t discarded(PacketType type);
  // Reads nothing more from this connection: what the client writes then fills the socket.
  void stopReading();
  // Writes the chunks `fill` makes (it is given the round's number, from 0, and an empty
  // chunk, and says false when it has nothing more), one after another, until `length` has
  // passed or the client has gone; a chunk the client does not take in time is cut off there.
  // The rounds written in full.
  uint64_t streamFor(Clock::duration length,
                     const std::function<bool(uint64_t round, std::string& chunk)>& fill);

  void connack(uint8_t returnCode, bool sessionPresent = false);
  // Answers the last SUBSCRIBE that expectSubscribe() gave.
  void suback(std::vector<uint8_t> returnCodes);
  void publish(const PublishPacket& packet);
  void send(const Packet& packet);
  void sendRaw(const std::string& bytes);

  // Sends FIN: the client reads EOF. What it sends afterwards is still recorded.
  void close();
  // Sends RST (SO_LINGER 0, then close): the client's read fails with a reset.
  void reset();

  // Blocks until the test opens `gate`, bounded by the expect timeout.
  void waitFor(const Gate& gate, const std::string& what);

 private:
  friend class FakeBroker;
  struct Failed {};  // unwinds a script that failed; caught where the script runs

  BrokerSide(FakeBroker& broker, int index, int fd);
  void runReader();
  void writeBytes(const std::string& bytes);
  [[noreturn]] void fail(const std::string& what);
  void stopReader();
  // Joins both threads and closes the fds. Requires: both threads have ended, or the broker
  // is stopping and has woken them.
  void release();

  FakeBroker& broker_;
  const int index_;
  const int fd_;
  int wakePipe_[2] = {-1, -1};
  std::thread reader_;
  std::thread script_;
  std::optional<SubscribePacket> lastSubscribe_;  // script thread only
  bool fdClosedByReset_ = false;                  // script thread, then release()
  bool released_ = false;                         // acceptor thread, then the destructor
  std::atomic<int> threadsDone_{0};               // 2 once reader and script have ended

  std::mutex writeMu_;  // the script and the reader's ping answers both write

  std::mutex mu_;  // may be held while taking the broker's mu_, never the other way round
  std::condition_variable cv_;
  // guarded by mu_
  std::deque<Packet> queue_;
  bool answerPings_ = true;
  bool discard_ = false;
  std::vector<size_t> discarded_ = std::vector<size_t>(16, 0);  // by packet type
  bool peerClosed_ = false;
  std::optional<std::string> readError_;
  bool closed_ = false;    // reset() has closed the fd
  bool stopping_ = false;  // the broker is being destroyed
};

using Script = std::function<void(BrokerSide&)>;

// A script that sends CONNACK 0 to whatever CONNECT comes and keeps the connection open,
// answering pings.
Script acceptScript();
// A script that closes the connection at once, before reading anything.
Script refuseScript();
// A script that accepts the client and closes the connection right after the CONNACK.
Script acceptThenCloseScript();

// Thread rule: construct, script and destroy from the test's thread; the queries may be used
// from any thread, scripts included. The destructor stops every connection and joins every
// thread the broker started.
class FakeBroker {
 public:
  struct Received {
    int connection;
    Clock::time_point at;
    Packet packet;
  };
  struct ConnectionInfo {
    Clock::time_point acceptedAt;
    std::optional<Clock::time_point> peerClosedAt;
  };

  explicit FakeBroker(Clock::duration expectTimeout = std::chrono::seconds(5));
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  uint16_t port() const { return listener_.port(); }

  // Scripts are taken in order, one per accepted connection; once they are used up, each
  // further connection runs the fallback script (refuseScript() unless set).
  void addScript(Script script);
  void setFallbackScript(Script script);

  std::vector<Received> received() const;
  std::vector<ConnectionInfo> connections() const;
  // Every packet of one type, in order of arrival, across all connections.
  std::vector<Received> receivedOfType(PacketType type) const;

  // Bounded waits on what the broker has seen; false on timeout.
  bool waitForConnections(size_t count, Clock::duration timeout) const;
  bool waitForPackets(PacketType type, size_t count, Clock::duration timeout) const;
  bool waitForPeerClose(int connection, Clock::duration timeout) const;

  // What has arrived so far, one line per packet, for failure messages.
  std::string describe() const;

 private:
  friend class BrokerSide;
  void runAcceptor();
  void record(int connection, const Packet& packet);
  void recordPeerClose(int connection);
  template <class Pred>
  bool waitLocked(std::unique_lock<std::mutex>& lock, Clock::duration timeout, Pred pred) const;

  // set in the constructor, never changed
  const Clock::duration expectTimeout_;
  LoopbackSocket listener_{LoopbackSocket::Mode::kListening};
  int wakePipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // guarded by mu_
  bool stopping_ = false;
  std::deque<Script> scripts_;
  Script fallback_;
  std::vector<std::unique_ptr<BrokerSide>> sides_;
  std::vector<ConnectionInfo> connections_;
  std::vector<Received> received_;
};

// Names a packet for failure messages: "PUBLISH(qos 1, id 3, dup 0, topic test/topic)".
std::string describe(const Packet& packet);

}  // namespace mqtt::test
