// Internal to the client library.
// MQTT 3.1.1 (and 3.1) control packets as plain structs, bytes to packets and back. No I/O:
// the encoder appends to a string, the decoder is fed whatever bytes a read produced and
// hands out whole packets. Which packets make sense when is the connection's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

struct PublishPacket {
  bool dup = false;
  uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  uint16_t packetId = 0;  // present on the wire only at QoS 1 and 2
  std::string payload;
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

struct UnsubscribePacket {
  uint16_t packetId = 0;
  std::vector<std::string> topics;
  bool operator==(const UnsubscribePacket&) const = default;
};

// PINGREQ, PINGRESP and DISCONNECT carry nothing but their type.
struct EmptyPacket {
  PacketType type = PacketType::kPingreq;
  bool operator==(const EmptyPacket&) const = default;
};

using Packet = std::variant<ConnectPacket, ConnackPacket, PublishPacket, AckPacket, SubscribePacket,
                            SubackPacket, UnsubscribePacket, EmptyPacket>;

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

// Turns a byte stream into packets. Feed it what each read produced, then take packets until
// it needs more. Memory grows with the bytes that arrived, never with a length announced.
// Thread rule: not thread-safe; owned by whichever of the connection's tasks holds its read turn.
class Decoder {
 public:
  enum class Status { kPacket, kNeedMore, kError };

  void feed(std::string_view bytes);

  // The same without a copy: read up to `n` bytes into prepare(n), then commit(count).
  // The room stays valid until the next feed() or prepare().
  char* prepare(size_t n);
  void commit(size_t count);

  // kPacket: `out` holds the next packet. kNeedMore: no complete packet is buffered.
  // kError: `err` holds the text that ends the connection ("unsupported packet type 0xf",
  // "error unpacking publish, payload length < 0", "EOF" for a packet too short for the
  // fields of its type, ...); the decoder is then stuck and keeps answering kError.
  Status next(Packet& out, std::optional<Error>& err);

  // The text for the stream ending now: "EOF" if no byte of a packet's body is buffered
  // (between packets, or within a fixed header), "unexpected EOF" if part of a body is.
  Error endOfStream() const;

  // Bytes of memory the buffer holds now; bounded by the bytes that arrived, not by any
  // length a peer announced.
  size_t capacity() const { return size_; }

 private:
  // Left uninitialised on purpose: zeroing room that a read is about to fill costs a fifth of
  // a whole run's instructions. Only [pos_, end_) holds data.
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t pos_ = 0;  // start of the first packet not yet handed out
  size_t end_ = 0;  // end of the bytes that arrived
  std::optional<Error> failed_;
};

}  // namespace mqtt
