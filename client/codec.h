// Internal to the client library.
// MQTT 3.1.1 (and 3.1) control packets as plain structs: what the client sends to bytes, and
// the bytes a broker sends to packets. No I/O: the encoder appends to a string, the decoder is
// fed whatever bytes a read produced and hands out whole packets. Which packets make sense when
// is the connection's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace mqtt {

inline constexpr uint32_t kMaxRemainingLength = 268'435'455;

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

struct Will {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retain = false;
  bool operator==(const Will&) const = default;
};

struct ConnectPacket {
  std::string protocolName = "MQTT";  // "MQIsdp" at level 3
  uint8_t protocolLevel = 4;
  bool cleanSession = true;
  uint16_t keepAliveSeconds = 0;  // 0: the broker expects no pings
  std::string clientId;
  std::optional<Will> will;
  // Sent only when not empty; the password only together with a user name.
  std::string username;
  std::string password;
  bool operator==(const ConnectPacket&) const = default;
};

struct ConnackPacket {
  bool sessionPresent = false;
  uint8_t returnCode = 0;
  bool operator==(const ConnackPacket&) const = default;
};

// Bytes that stay in the buffer they arrived in: a decoded PUBLISH keeps its payload where the
// decoder read it, so a message's bytes are in memory once on their way from the socket to the
// handler, however large. Copies share the buffer, whose bytes never change; it is freed with
// the last copy.
// Thread rule: as a std::shared_ptr to constant data: copies go to and die on any thread.
class SharedBytes {
 public:
  SharedBytes() = default;
  // A buffer of their own with a copy of `bytes`: a message to send, a packet a test builds.
  SharedBytes(std::string_view bytes);
  SharedBytes(const std::string& bytes) : SharedBytes(std::string_view(bytes)) {}
  SharedBytes(const char* bytes) : SharedBytes(std::string_view(bytes)) {}
  // `size` bytes at `data`, which lie inside the buffer that `owner` keeps alive.
  SharedBytes(std::shared_ptr<char[]> owner, const char* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // A moved-from one is empty: its view would otherwise point into a buffer it no longer keeps.
  SharedBytes(const SharedBytes&) = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  SharedBytes(SharedBytes&& other) noexcept
      : owner_(std::move(other.owner_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    owner_ = std::move(other.owner_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  // The same in place: where `owner` is the buffer already held, as for one message after
  // another from the same read, nothing is counted.
  void assign(const std::shared_ptr<char[]>& owner, const char* data, size_t size) {
    owner_ = owner;
    data_ = data;
    size_ = size;
  }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }
  // Compared by the bytes, wherever they are held.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedBytes& a, const std::string& b) { return a.view() == b; }

 private:
  std::shared_ptr<char[]> owner_;  // never written through
  const char* data_ = nullptr;
  size_t size_ = 0;
};

struct PublishPacket {
  bool dup = false;
  uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  uint16_t packetId = 0;  // present on the wire only at QoS 1 and 2
  SharedBytes payload;
  bool operator==(const PublishPacket&) const = default;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a type and a packet identifier.
struct AckPacket {
  PacketType type = PacketType::kPuback;
  uint16_t packetId = 0;
  bool operator==(const AckPacket&) const = default;
};

struct SubscribePacket {
  uint16_t packetId = 0;
  std::vector<std::pair<std::string, uint8_t>> filters;  // topic filter, requested QoS
  bool operator==(const SubscribePacket&) const = default;
};

struct SubackPacket {
  uint16_t packetId = 0;
  std::vector<uint8_t> returnCodes;  // granted QoS, or 0x80 for a refusal
  bool operator==(const SubackPacket&) const = default;
};

// PINGREQ, PINGRESP and DISCONNECT carry nothing but their type. Decoded, so does a packet that
// only a client sends (CONNECT, SUBSCRIBE, UNSUBSCRIBE): its body is not read.
struct EmptyPacket {
  PacketType type = PacketType::kPingreq;
  bool operator==(const EmptyPacket&) const = default;
};

// The client encodes CONNECT and SUBSCRIBE and decodes what a broker sends; it has no
// UNSUBSCRIBE to send.
using Packet = std::variant<ConnectPacket, ConnackPacket, PublishPacket, AckPacket, SubscribePacket,
                            SubackPacket, EmptyPacket>;

PacketType typeOf(const Packet& packet);

// The type's name as the error texts give it: "CONNECT", "PUBACK", ...
const char* toString(PacketType type);

// Appends the packet's bytes to `out`.
// Requires: the packet's fields fit the wire (strings up to 65535 bytes, QoS 0 to 2, total
// remaining length up to kMaxRemainingLength); the client checks this before encoding.
void encode(const Packet& packet, std::string& out);
std::string encode(const Packet& packet);

// Appends the 1 to 4 bytes that announce a remaining length of `length`.
// Requires: length <= kMaxRemainingLength.
void appendRemainingLength(uint32_t length, std::string& out);

// Turns the byte stream from a broker into packets. Feed it what each read produced, then take
// packets until it needs more. A packet that only a client sends comes out as its type alone
// (EmptyPacket), for the connection to pass over as it does anything else a broker has no
// business sending. Memory grows with the bytes that arrived, never with a length announced. A
// PUBLISH's payload is lent, not copied: it stays in the buffer it was read into, which the
// decoder then leaves to the packets that hold it and writes no more but past them.
// Thread rule: not thread-safe; owned by whichever of the connection's tasks holds its read turn.
// The payloads it hands out follow SharedBytes' rule.
class Decoder {
 public:
  enum class Status { kPacket, kNeedMore, kError };

  void feed(std::string_view bytes);

  // The same without a copy: read up to `n` bytes into prepare(n), then commit(count).
  // The room stays valid until the next feed() or prepare().
  char* prepare(size_t n);
  void commit(size_t count);
  // Room for a read of up to `most` bytes, from the buffer in hand while it has at least
  // `least` free (so a quiet connection reads on in the buffer its first bytes came in), else
  // from a new one with room for `most`. Valid as prepare()'s; then commit(count).
  std::span<char> prepareUpTo(size_t most, size_t least);

  // kPacket: `out` holds the next packet. kNeedMore: no complete packet is buffered.
  // kError: `err` holds the text that ends the connection ("unsupported packet type 0xf",
  // "error unpacking publish, payload length < 0", "EOF" for a packet too short for the
  // fields of its type, ...); the decoder is then stuck and keeps answering kError.
  Status next(Packet& out, std::optional<Error>& err) {
    // A flood's packet, a QoS 0 PUBLISH of under 128 bytes on the topic of the message before
    // it (whose packet `out` still holds), is decoded here, inline in the reader's loop; any
    // other packet takes the long way, which decodes this one alike.
    auto* p = std::get_if<PublishPacket>(&out);
    if (p != nullptr && !failed_ && end_ - pos_ >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
      const size_t length = b[1];  // the whole remaining length, in one byte below 128
      const size_t topicLength = size_t{b[2]} << 8 | b[3];
      if (b[0] == 0x30 && length < 0x80 && 2 + length <= end_ - pos_ && 2 + topicLength <= length &&
          topicLength == p->topic.size()) {
        std::memcpy(p->topic.data(), b + 4, topicLength);
        p->dup = false;
        p->qos = 0;
        p->retain = false;
        p->packetId = 0;
        const size_t payloadLength = length - 2 - topicLength;
        if (payloadLength == 0) {
          p->payload = SharedBytes();
        } else {
          p->payload.assign(buf_, buf_.get() + pos_ + 4 + topicLength, payloadLength);
          lent_ = true;
        }
        pos_ += 2 + length;
        return Status::kPacket;
      }
    }
    return decode(out, err);
  }

  // The text for the stream ending now: "EOF" if no byte of a packet's body is buffered
  // (between packets, or within a fixed header), "unexpected EOF" if part of a body is.
  Error endOfStream() const;

  // Bytes of memory the buffer holds now; bounded by the bytes that arrived, not by any
  // length a peer announced.
  size_t capacity() const { return size_; }

 private:
  // Left uninitialised on purpose: zeroing room that a read is about to fill costs a fifth of
  // a whole run's instructions. Only [pos_, end_) holds data.
  std::shared_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t pos_ = 0;  // start of the first packet not yet handed out
  size_t end_ = 0;  // end of the bytes that arrived
  bool lent_ = false;  // a payload handed out lies in buf_: nothing before end_ is written again
  std::optional<Error> failed_;

  // next() for every packet.
  Status decode(Packet& out, std::optional<Error>& err);

  // The decoder is stuck from here on, with `why`, which `err` gets too. Out of the way of
  // next()'s packets.
  [[gnu::cold, gnu::noinline]] Status stop(Error why, std::optional<Error>& err);
  [[gnu::cold, gnu::noinline]] Status stop(const char* why, std::optional<Error>& err);
};

}  // namespace mqtt
