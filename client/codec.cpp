// Packets to bytes and bytes to packets. The encoder trusts its caller (the client checks sizes
// and QoS first); the decoder trusts nothing: every length it reads is checked against the
// bytes of the packet before it is used, and nothing is allocated for a length a peer merely
// announces. Deciding what a packet means at a given moment is the connection's business.
#include "codec.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace mqtt {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr const char* kTypeNames[16] = {"type 0",    "CONNECT",  "CONNACK",     "PUBLISH",
                                        "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                        "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                        "PINGREQ",   "PINGRESP", "DISCONNECT",  "type 15"};

// PUBREL, SUBSCRIBE and UNSUBSCRIBE carry 0x2 in the low nibble of their first byte, every
// other type but PUBLISH carries 0; a receiver must drop a connection that breaks this.
uint8_t requiredFlags(uint8_t type) {
  return (type == 6 || type == 8 || type == 10) ? uint8_t{0x2} : uint8_t{0x0};
}

uint8_t firstByte(PacketType type, uint8_t flags) {
  return static_cast<uint8_t>(static_cast<uint8_t>(type) << 4 | flags);
}

void putByte(std::string& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

void putU16(std::string& out, uint16_t v) {
  putByte(out, static_cast<uint8_t>(v >> 8));
  putByte(out, static_cast<uint8_t>(v & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

size_t stringSize(std::string_view s) { return 2 + s.size(); }

// Each packet kind knows its first byte, the size of what follows the fixed header, and how
// to write it; encode() puts the three together so that `out` grows once.
struct Encoding {
  uint8_t first;
  size_t size;
};

Encoding describe(const ConnectPacket& p) {
  size_t size = stringSize(p.protocolName) + 1 + 1 + 2 + stringSize(p.clientId);
  if (p.will) size += stringSize(p.will->topic) + stringSize(p.will->payload);
  if (!p.username.empty()) {
    size += stringSize(p.username);
    if (!p.password.empty()) size += stringSize(p.password);
  }
  return {firstByte(PacketType::kConnect, 0), size};
}

void writeBody(const ConnectPacket& p, std::string& out) {
  putString(out, p.protocolName);
  putByte(out, p.protocolLevel);
  uint8_t flags = 0;
  if (p.cleanSession) flags |= 0x02;
  if (p.will) {
    flags = static_cast<uint8_t>(flags | 0x04 | (p.will->qos & 0x3) << 3);
    if (p.will->retain) flags |= 0x20;
  }
  // A password travels only behind a user name: 3.1.1 forbids the password flag alone.
  bool withUser = !p.username.empty();
  if (withUser) flags |= 0x80;
  if (withUser && !p.password.empty()) flags |= 0x40;
  putByte(out, flags);
  putU16(out, p.keepAliveSeconds);
  putString(out, p.clientId);
  if (p.will) {
    putString(out, p.will->topic);
    putString(out, p.will->payload);
  }
  if (withUser) {
    putString(out, p.username);
    if (!p.password.empty()) putString(out, p.password);
  }
}

Encoding describe(const ConnackPacket&) { return {firstByte(PacketType::kConnack, 0), 2}; }

void writeBody(const ConnackPacket& p, std::string& out) {
  putByte(out, p.sessionPresent ? 1 : 0);
  putByte(out, p.returnCode);
}

Encoding describe(const PublishPacket& p) {
  uint8_t flags = static_cast<uint8_t>((p.qos & 0x3) << 1);
  if (p.dup) flags |= 0x08;
  if (p.retain) flags |= 0x01;
  size_t size = stringSize(p.topic) + (p.qos > 0 ? 2 : 0) + p.payload.size();
  return {firstByte(PacketType::kPublish, flags), size};
}

void writeBody(const PublishPacket& p, std::string& out) {
  putString(out, p.topic);
  if (p.qos > 0) putU16(out, p.packetId);
  out.append(p.payload);
}

Encoding describe(const AckPacket& p) {
  auto type = static_cast<uint8_t>(p.type);
  return {firstByte(p.type, requiredFlags(type)), 2};
}

void writeBody(const AckPacket& p, std::string& out) { putU16(out, p.packetId); }

Encoding describe(const SubscribePacket& p) {
  size_t size = 2;
  for (const auto& [filter, qos] : p.filters) size += stringSize(filter) + 1;
  return {firstByte(PacketType::kSubscribe, 0x2), size};
}

void writeBody(const SubscribePacket& p, std::string& out) {
  putU16(out, p.packetId);
  for (const auto& [filter, qos] : p.filters) {
    putString(out, filter);
    putByte(out, qos);
  }
}

Encoding describe(const SubackPacket& p) {
  return {firstByte(PacketType::kSuback, 0), 2 + p.returnCodes.size()};
}

void writeBody(const SubackPacket& p, std::string& out) {
  putU16(out, p.packetId);
  for (uint8_t code : p.returnCodes) putByte(out, code);
}

// The first byte as a receiver checks it, also for a type decoded as its type alone.
Encoding describe(const EmptyPacket& p) {
  return {firstByte(p.type, requiredFlags(static_cast<uint8_t>(p.type))), 0};
}

void writeBody(const EmptyPacket&, std::string&) {}

// Decoding. Body parsers return nullptr on success or the text that ends the connection; all
// such texts are constants, so the hot path never builds a string.
constexpr const char* kEof = "EOF";
constexpr const char* kPublishTooShort = "error unpacking publish, payload length < 0";

// Reads big-endian fields from one packet's body; every read checks what is left first.
class Reader {
 public:
  explicit Reader(std::string_view body) : p_(body.data()), left_(body.size()) {}

  size_t left() const { return left_; }

  bool u8(uint8_t& v) {
    if (left_ < 1) return false;
    v = static_cast<uint8_t>(*p_);
    advance(1);
    return true;
  }

  bool u16(uint16_t& v) {
    if (left_ < 2) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(p_[0]) << 8 | static_cast<uint8_t>(p_[1]));
    advance(2);
    return true;
  }

  bool bytes(size_t n, std::string& out) {
    if (left_ < n) return false;
    // A string of the size already, as a stream of messages on one topic leaves it, is
    // overwritten in place: assign() costs a flood's message more than the copy itself.
    if (out.size() == n) {
      if (n > 0) std::memcpy(out.data(), p_, n);
    } else {
      out.assign(p_, n);
    }
    advance(n);
    return true;
  }

  std::string_view rest() const { return {p_, left_}; }

 private:
  void advance(size_t n) {
    p_ += n;
    left_ -= n;
  }

  const char* p_;
  size_t left_;
};

const char* parseConnack(std::string_view body, Packet& out) {
  Reader r(body);
  uint8_t ackFlags = 0;
  ConnackPacket c;
  if (!r.u8(ackFlags) || !r.u8(c.returnCode)) return kEof;
  c.sessionPresent = (ackFlags & 0x01) != 0;
  out = c;
  return nullptr;
}

// The flood path: a PublishPacket already in `out` keeps its topic's storage, so a steady stream
// of messages reuses it instead of allocating for every packet. The payload is not copied: it
// is lent from `buffer`, where `body` lies.
const char* parsePublish(uint8_t flags, std::string_view body, const std::shared_ptr<char[]>& buffer,
                         bool& lent, Packet& out) {
  Reader r(body);
  uint16_t topicLength = 0;
  if (!r.u16(topicLength)) return kEof;
  auto qos = static_cast<uint8_t>(flags >> 1 & 0x3);
  size_t fields = size_t{topicLength} + (qos > 0 ? 2 : 0);
  if (fields > r.left()) return kPublishTooShort;

  auto* p = std::get_if<PublishPacket>(&out);
  if (p == nullptr) p = &out.emplace<PublishPacket>();
  p->dup = (flags & 0x08) != 0;
  p->qos = qos;
  p->retain = (flags & 0x01) != 0;
  r.bytes(topicLength, p->topic);
  p->packetId = 0;
  if (qos > 0) r.u16(p->packetId);
  std::string_view payload = r.rest();
  if (payload.empty()) {
    p->payload = SharedBytes();
  } else {
    p->payload.assign(buffer, payload.data(), payload.size());
    lent = true;
  }
  return nullptr;
}

const char* parseAck(PacketType type, std::string_view body, Packet& out) {
  Reader r(body);
  AckPacket a{type, 0};
  if (!r.u16(a.packetId)) return kEof;
  out = a;
  return nullptr;
}

// A packet identifier, then one return code or more up to the body's end.
const char* parseSuback(std::string_view body, Packet& out) {
  Reader r(body);
  SubackPacket s;
  if (!r.u16(s.packetId) || r.left() == 0) return kEof;
  uint8_t code = 0;
  while (r.u8(code)) s.returnCodes.push_back(code);
  out = std::move(s);
  return nullptr;
}

// Extra bytes after the fields of a fixed-size packet are ignored: some peers pad, and
// nothing is lost by reading past them.
const char* parseBody(uint8_t first, std::string_view body, const std::shared_ptr<char[]>& buffer,
                      bool& lent, Packet& out) {
  auto type = static_cast<PacketType>(first >> 4);
  switch (type) {
    case PacketType::kPublish:
      return parsePublish(static_cast<uint8_t>(first & 0x0f), body, buffer, lent, out);
    case PacketType::kConnack:
      return parseConnack(body, out);
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback:
      return parseAck(type, body, out);
    case PacketType::kSuback:
      return parseSuback(body, out);
    case PacketType::kPingresp:
    // Only a client sends these: the client has no use for what they hold.
    case PacketType::kConnect:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
    case PacketType::kPingreq:
    case PacketType::kDisconnect:
      out = EmptyPacket{type};
      return nullptr;
  }
  return kEof;  // unreachable: types 0 and 15 are refused with the fixed header
}

struct FixedHeader {
  enum class State { kIncomplete, kMalformed, kComplete } state = State::kIncomplete;
  uint8_t first = 0;
  size_t headerLength = 0;  // the type byte and 1 to 4 length bytes
  uint32_t remainingLength = 0;
};

// The remaining length is 7 bits per byte, low group first, with the top bit saying another
// byte follows; four bytes at most, so a set top bit on the fourth is malformed.
FixedHeader readFixedHeader(std::string_view data) {
  FixedHeader h;
  if (data.empty()) return h;
  h.first = static_cast<uint8_t>(data[0]);
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (1 + i >= data.size()) return h;
    auto b = static_cast<uint8_t>(data[1 + i]);
    value |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      h.state = FixedHeader::State::kComplete;
      h.headerLength = 2 + i;
      h.remainingLength = value;
      return h;
    }
  }
  h.state = FixedHeader::State::kMalformed;
  return h;
}

// Why a complete fixed header cannot start a packet, or nullopt when it can.
std::optional<Error> checkFixedHeader(uint8_t first) {
  auto type = static_cast<uint8_t>(first >> 4);
  auto flags = static_cast<uint8_t>(first & 0x0f);
  if (type == 0 || type == 15) {
    return Error(std::string("unsupported packet type 0x") + kHexDigits[type]);
  }
  if (type == static_cast<uint8_t>(PacketType::kPublish)) {
    if ((flags >> 1 & 0x3) == 3) return Error("malformed packet: PUBLISH with QoS 3");
    return std::nullopt;
  }
  if (flags != requiredFlags(type)) {
    return Error(std::string("malformed packet: reserved flags 0x") + kHexDigits[flags] + " on " +
                 kTypeNames[type]);
  }
  return std::nullopt;
}

// Once a big packet has gone through, an empty buffer larger than this is given back.
constexpr size_t kKeepAtMost = size_t{1} << 20;

}  // namespace

SharedBytes::SharedBytes(std::string_view bytes) : size_(bytes.size()) {
  if (bytes.empty()) return;
  auto own = std::make_shared_for_overwrite<char[]>(bytes.size());
  std::memcpy(own.get(), bytes.data(), bytes.size());
  data_ = own.get();
  owner_ = std::move(own);
}

const char* toString(PacketType type) { return kTypeNames[static_cast<uint8_t>(type) & 0xF]; }

PacketType typeOf(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> PacketType {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ConnectPacket>) {
          return PacketType::kConnect;
        } else if constexpr (std::is_same_v<T, ConnackPacket>) {
          return PacketType::kConnack;
        } else if constexpr (std::is_same_v<T, PublishPacket>) {
          return PacketType::kPublish;
        } else if constexpr (std::is_same_v<T, SubscribePacket>) {
          return PacketType::kSubscribe;
        } else if constexpr (std::is_same_v<T, SubackPacket>) {
          return PacketType::kSuback;
        } else {
          return p.type;  // AckPacket and EmptyPacket carry their type
        }
      },
      packet);
}

void appendRemainingLength(uint32_t length, std::string& out) {
  do {
    auto b = static_cast<uint8_t>(length & 0x7f);
    length >>= 7;
    if (length > 0) b |= 0x80;
    putByte(out, b);
  } while (length > 0);
}

void encode(const Packet& packet, std::string& out) {
  std::visit(
      [&out](const auto& p) {
        Encoding e = describe(p);
        out.reserve(out.size() + 5 + e.size);
        putByte(out, e.first);
        appendRemainingLength(static_cast<uint32_t>(e.size), out);
        writeBody(p, out);
      },
      packet);
}

std::string encode(const Packet& packet) {
  std::string out;
  encode(packet, out);
  return out;
}

void Decoder::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Room is made at the end of the buffer. The unread tail moves down only when the consumed
// prefix is at least as long as the tail, so the copying stays within the bytes consumed;
// otherwise a new buffer takes the tail. Either way it grows with what arrives, never with a
// length a peer announced. A buffer that lent a payload is written only past its end, and
// when that is full a new one takes over, so a lent payload never moves or changes.
char* Decoder::prepare(size_t n) { return prepareUpTo(n, n).data(); }

std::span<char> Decoder::prepareUpTo(size_t most, size_t least) {
  least = std::min(least, most);
  if (!lent_) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      if (size_ > kKeepAtMost && most <= kKeepAtMost) {
        buf_.reset();
        size_ = 0;
      }
    }
    const size_t live = end_ - pos_;
    if (size_ - end_ < least && pos_ > 0 && pos_ >= live) {
      std::memmove(buf_.get(), buf_.get() + pos_, live);
      pos_ = 0;
      end_ = live;
    }
  }
  if (size_ - end_ >= least) return {buf_.get() + end_, std::min(size_ - end_, most)};

  const size_t live = end_ - pos_;
  const size_t n = most;
  // Twice the tail, so a big packet arriving read by read is copied a bounded number of times.
  size_t grown = std::max(live + n, 2 * live);
  // Once a quarter of a packet has arrived, room for all of it: it is then copied no more, and
  // memory stays within the bytes that arrived (four times them at the most).
  FixedHeader h = readFixedHeader(std::string_view(buf_.get() + pos_, live));
  if (h.state == FixedHeader::State::kComplete) {
    const size_t whole = h.headerLength + size_t{h.remainingLength};
    if (whole > live && whole <= 4 * live) grown = whole + n;
  }
  auto fresh = std::make_shared_for_overwrite<char[]>(grown);
  if (live > 0) std::memcpy(fresh.get(), buf_.get() + pos_, live);
  buf_ = std::move(fresh);
  size_ = grown;
  pos_ = 0;
  end_ = live;
  lent_ = false;
  return {buf_.get() + end_, n};
}

void Decoder::commit(size_t count) { end_ += count; }

Decoder::Status Decoder::decode(Packet& out, std::optional<Error>& err) {
  if (failed_) {
    err = failed_;
    return Status::kError;
  }
  std::string_view data(buf_.get() + pos_, end_ - pos_);
  FixedHeader h = readFixedHeader(data);
  if (h.state == FixedHeader::State::kIncomplete) return Status::kNeedMore;
  if (h.state == FixedHeader::State::kMalformed) return stop("malformed remaining length", err);
  if ((h.first & 0xf0) != 0x30 || (h.first & 0x06) == 0x06) {
    // Anything but a PUBLISH of QoS 0 to 2 is looked at in full: a flood's messages need not.
    if (auto why = checkFixedHeader(h.first)) return stop(std::move(*why), err);
  }
  if (data.size() - h.headerLength < h.remainingLength) return Status::kNeedMore;
  const std::string_view body = data.substr(h.headerLength, h.remainingLength);
  // A flood's packets go the short way, past the other types' cases.
  const char* problem = (h.first >> 4) == static_cast<uint8_t>(PacketType::kPublish)
                            ? parsePublish(static_cast<uint8_t>(h.first & 0x0f), body, buf_,
                                           lent_, out)
                            : parseBody(h.first, body, buf_, lent_, out);
  if (problem != nullptr) return stop(problem, err);
  pos_ += h.headerLength + h.remainingLength;
  return Status::kPacket;
}

Decoder::Status Decoder::stop(const char* why, std::optional<Error>& err) {
  return stop(Error(why), err);
}

Decoder::Status Decoder::stop(Error why, std::optional<Error>& err) {
  failed_ = std::move(why);
  err = failed_;
  return Status::kError;
}

Error Decoder::endOfStream() const {
  std::string_view data(buf_.get() + pos_, end_ - pos_);
  FixedHeader h = readFixedHeader(data);
  if (h.state == FixedHeader::State::kComplete && data.size() > h.headerLength) {
    return Error("unexpected EOF");
  }
  return Error("EOF");
}

}  // namespace mqtt
