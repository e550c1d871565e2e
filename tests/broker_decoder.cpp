// CONNECT and SUBSCRIBE read as a broker reads them; every other packet goes, whole, to the
// client's own Decoder.
#include "broker_decoder.h"

#include <cstdint>
#include <utility>

namespace mqtt::test {
namespace {

// The fields of one body, in order; each take fails once the body is used up.
class Fields {
 public:
  // Keeps a view, not a copy: the body must outlive this object.
  explicit Fields(std::string_view body) : rest_(body) {}
  bool done() const { return rest_.empty(); }

  bool take(uint8_t& v) {
    if (rest_.empty()) return false;
    v = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool take(uint16_t& v) {
    // High byte first: 0x01 0x2C gives 300. With a single byte left, that byte is used up before
    // the take fails, so callers give up at the first failure and do not try another field.
    uint8_t high = 0, low = 0;
    if (!take(high) || !take(low)) return false;
    v = static_cast<uint16_t>(high << 8 | low);
    return true;
  }
  // A string with its two-byte length.
  bool take(std::string& s) {
    uint16_t n = 0;
    // The announced length is checked against what is left before any of it is taken. A length of
    // 0 succeeds and gives an empty string.
    if (!take(n) || rest_.size() < n) return false;
    s.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

Error malformed(const char* packet, const char* what) {
  return Error(std::string("malformed ") + packet + ": " + what);
}

// The fields carry no tags, so they must be taken in wire order. The flags tell which follow the
// client identifier: will topic and payload, then user name, then password. A field whose flag is
// clear is not in the body, and taking it anyway would read the next field's bytes.
Result<Packet> readConnect(uint8_t first, std::string_view body) {
  // Packet type 1 in the high half, and a low half that must be zero.
  if (first != 0x10) return malformed("CONNECT", "flags in the first byte");
  Fields f(body);
  ConnectPacket c;
  uint8_t flags = 0;
  if (!f.take(c.protocolName) || !f.take(c.protocolLevel) || !f.take(flags) ||
      !f.take(c.keepAliveSeconds) || !f.take(c.clientId)) {
    return malformed("CONNECT", "cut short");
  }
  if (flags & 0x01) return malformed("CONNECT", "reserved flag set");
  c.cleanSession = (flags & 0x02) != 0;
  // Bits 3 and 4. Flags of 0x14 give 0x14 >> 3 = 2, so a will (0x04) with QoS 2.
  const auto willQos = static_cast<uint8_t>(flags >> 3 & 0x3);
  const bool willRetain = (flags & 0x20) != 0;
  if (flags & 0x04) {
    // Two bits can hold 3, but MQTT has only QoS 0 to 2.
    if (willQos == 3) return malformed("CONNECT", "will QoS 3");
    Will will{"", "", willQos, willRetain};
    if (!f.take(will.topic) || !f.take(will.payload)) return malformed("CONNECT", "cut short");
    c.will = std::move(will);
  } else if (willQos != 0 || willRetain) {
    return malformed("CONNECT", "will QoS or retain without a will");
  }
  if ((flags & 0x80) && !f.take(c.username)) return malformed("CONNECT", "cut short");
  if (flags & 0x40) {
    if (!(flags & 0x80)) return malformed("CONNECT", "password without user name");
    if (!f.take(c.password)) return malformed("CONNECT", "cut short");
  }
  // Leftover bytes mean that the flags and the body disagree, so the packet is refused although
  // every field was read.
  if (!f.done()) return malformed("CONNECT", "bytes after the last field");
  return Packet(std::move(c));
}

Result<Packet> readSubscribe(uint8_t first, std::string_view body) {
  // Packet type 8, with the low half fixed at 2 by the protocol.
  if (first != 0x82) return malformed("SUBSCRIBE", "flags in the first byte");
  Fields f(body);
  SubscribePacket s;
  // At least one filter is required, so a body that ends after the identifier is refused before
  // the loop, which would otherwise accept it with an empty list.
  if (!f.take(s.packetId) || f.done()) return malformed("SUBSCRIBE", "no topic filter");
  while (!f.done()) {
    std::string filter;
    uint8_t qos = 0;
    if (!f.take(filter) || !f.take(qos)) return malformed("SUBSCRIBE", "cut short");
    s.filters.emplace_back(std::move(filter), qos);
  }
  return Packet(std::move(s));
}

}  // namespace

void BrokerDecoder::feed(std::string_view bytes) {
  std::copy(bytes.begin(), bytes.end(), prepare(bytes.size()));
  commit(bytes.size());
}

// The room starts at end_, after the bytes that already arrived. Resizing may move the buffer, so
// the pointer holds only until the next call that changes it.
char* BrokerDecoder::prepare(size_t n) {
  buf_.resize(end_ + n);
  return buf_.data() + end_;
}

// Cuts off the room that was prepared but not filled; `count` must not exceed the `n` given to
// prepare().
void BrokerDecoder::commit(size_t count) {
  end_ += count;
  buf_.resize(end_);
}

// Takes at most one packet from the front of buf_ on each call, so callers repeat it until
// kNeedMore. The first error is kept in failed_ and given again on every later call, whatever is
// fed afterwards.
Decoder::Status BrokerDecoder::next(Packet& out, std::optional<Error>& err) {
  if (failed_) {
    err = failed_;
    return Decoder::Status::kError;
  }
  const std::string_view data(buf_.data(), end_);
  // The fixed header: the type byte and 1 to 4 bytes of remaining length, 7 bits each.
  size_t header = 0;
  size_t length = 0;
  // The lowest 7 bits come first, and a clear top bit ends the length: 0xC1 0x02 gives 65 + 2 *
  // 128 = 321, with header = 3. While header is 0, the end of the length has not been found.
  for (size_t i = 1; i <= 4 && i < data.size() && header == 0; ++i) {
    const auto b = static_cast<uint8_t>(data[i]);
    length |= size_t{b & 0x7fu} << (7 * (i - 1));
    if ((b & 0x80) == 0) header = i + 1;
  }
  // With more than 4 bytes present, all four length bytes were seen and each asked for another.
  // With fewer, the length may just be incomplete.
  const bool malformedLength = header == 0 && data.size() > 4;
  if (!malformedLength && (header == 0 || data.size() < header + length)) {
    return Decoder::Status::kNeedMore;
  }
  // A malformed length gives no packet boundary, so everything buffered goes to others_, which
  // supplies the result.
  const size_t whole = malformedLength ? data.size() : header + length;
  const auto first = static_cast<uint8_t>(data[0]);
  const auto type = static_cast<PacketType>(first >> 4);
  Decoder::Status status = Decoder::Status::kPacket;
  if (!malformedLength && (type == PacketType::kConnect || type == PacketType::kSubscribe)) {
    const std::string_view body = data.substr(header, length);
    Result<Packet> got =
        type == PacketType::kConnect ? readConnect(first, body) : readSubscribe(first, body);
    if (got.ok()) {
      out = std::move(*got);
    } else {
      failed_ = got.error();
      err = failed_;
      status = Decoder::Status::kError;
    }
  } else {
    others_.feed(data.substr(0, whole));
    status = others_.next(out, err);
    if (status == Decoder::Status::kError) failed_ = err;
  }
  // Last, because `data` and `body` are views into buf_. Dropping the same count from both keeps
  // end_ equal to the buffer's size.
  buf_.erase(0, whole);
  end_ -= whole;
  return status;
}

Result<Packet> decodeAsBroker(std::string_view bytes) {
  BrokerDecoder d;
  d.feed(bytes);
  Packet out;
  std::optional<Error> err;
  switch (d.next(out, err)) {
    case Decoder::Status::kPacket:
      break;
    case Decoder::Status::kNeedMore:
      return Error("not a whole packet");
    case Decoder::Status::kError:
      // next() fills `err` whenever it gives kError, so this has a value.
      return *err;
  }
  if (d.next(out, err) != Decoder::Status::kNeedMore) return Error("more than one packet");
  return out;
}

}  // namespace mqtt::test
