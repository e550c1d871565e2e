// Internal to the client library.
// A connection's packets on their way to the socket: the queue, the write turn, the packet the
// socket has taken only part of, and when our side last wrote. Writing belongs to whoever holds
// the write turn: a caller whose packet finds nothing ahead of it takes the turn and writes at
// once on its own thread; what the socket does not take stays for the loop to finish. No lock
// is held across a write. What a failed write or a written DISCONNECT means for the connection
// is the connection's business: the turn's result hands it back.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "codec.h"
#include "connection_rules.h"
#include "error.h"
#include "mutex.h"
#include "token.h"
#include "transport.h"

namespace mqtt {

// One packet to write. `written`, when given, completes once the bytes are written (no error)
// or could not be (the write error, or the connection's end); `failed` completes only when they
// could not be written, with that error.
struct Outgoing {
  PacketType type = PacketType::kPublish;
  std::string bytes;
  std::optional<Token> written;
  std::optional<Token> failed;
};

// A packet that nobody waits for: acknowledgements, packets sent again.
inline Outgoing unattended(const Packet& packet) {
  return Outgoing{typeOf(packet), encode(packet), std::nullopt, std::nullopt};
}

enum class SendResult { kQueued, kClosed, kTimedOut };

// Owned by one connection. The transport must outlive it.
// Thread rule: any thread; write() only by the write turn's holder.
class Outbox {
 public:
  Outbox(Transport& transport, Clock::time_point setUp);

  // Takes `packet` when there is room in the callers' backlog, waiting until `deadline` for it.
  // kClosed once the outbox is closed, kTimedOut when no room came in time. With kQueued,
  // `writeNow` says that nothing was ahead of it: the caller now holds the write turn and calls
  // write().
  struct Handed {
    SendResult result;
    bool writeNow;
  };
  Handed hand(Outgoing packet, Clock::time_point deadline);
  // The read turn's answers (PUBCOMP, PUBREL), queued whatever the callers' backlog: they are
  // owed for packets already read. Dropped once closed. False when kMaxOwed of them now wait
  // unwritten: the read turn then decodes nothing more, and so owes nothing more, until
  // roomToAnswer(). A broker that floods us with packets to answer while it reads none thus
  // meets TCP's flow control, not our memory.
  bool push(Outgoing packet);
  // Whether fewer than kMaxOwed of the read turn's answers wait unwritten.
  bool roomToAnswer();
  // A PINGREQ goes next, right after the packet in progress: a ping never waits behind a queue
  // and never cuts into a packet. False once closed.
  bool pushPing();
  // True when the caller now holds the write turn: something waits and nobody held the turn.
  bool takeTurn();

  // The read turn's answers that may wait unwritten. Each is four bytes on the wire, so the count
  // bounds their bytes too.
  static constexpr size_t kMaxOwed = 64;

  struct Queued {
    Outgoing packet;
    size_t offset = 0;  // bytes already written
    bool owed = false;  // one of the read turn's answers, counted in owed_
  };
  enum class Flush { kDrained, kBlocked, kClosed };
  // What one turn at writing did, for its holder to act on before settle() completes the
  // tokens: a failed write is the connection's loss, a written DISCONNECT its planned end.
  struct Turn {
    Flush state = Flush::kDrained;
    Transport::Wait wait = Transport::Wait::kNone;  // with kBlocked: what the socket must show
    std::optional<Error> failure;
    bool saidGoodbye = false;
    bool answersRoom = false;  // the answers owed went below kMaxOwed: reading may go on
    std::vector<Queued> done;  // written, or (the last, with `failure`) failed
    std::vector<Queued> left;  // never written: the outbox closed first
    void settle();
  };
  // Writes what waits until it is all written (kDrained), the socket takes no more (kBlocked:
  // the packet in progress is kept) or nothing more may be written (kClosed: a failed write, a
  // DISCONNECT written, close()); then gives up the turn.
  // Requires: the caller holds the write turn.
  Turn write();

  // Takes no more packets and wakes every hand() waiting for room. What waits is settled now,
  // or by the turn's holder when its turn ends.
  void close();

  // When the last packet was written in full and the last PINGREQ's write returned.
  WriteTimes writeTimes();

 private:
  std::vector<Queued> takeLeftoversLocked() REQUIRES(mu_);
  bool nothingWaitsLocked() const REQUIRES(mu_);

  // set in the constructor, never changed
  Transport& transport_;
  const std::string pingreq_;

  Mutex mu_;
  CondVar room_;  // room freed in the backlog, or the outbox closed
  // guarded by mu_
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  bool pingPending_ GUARDED_BY(mu_) = false;
  bool turnTaken_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t owed_ GUARDED_BY(mu_) = 0;  // the read turn's answers queued, the one in progress too
  // The packet in progress: the turn's holder's while it writes, guarded by mu_ otherwise.
  std::optional<Queued> current_ GUARDED_BY(mu_);
  WriteTimes written_ GUARDED_BY(mu_);
};

}  // namespace mqtt
