// The codec against hand-written bytes, against itself (round trips) and against hostile and
// broken input: truncation at every offset, arbitrary chunking, malformed headers and bodies,
// and lengths announced but never sent.
#include "codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "broker_decoder.h"

namespace mqtt {

// Failures show a packet as the hex of its encoding, the form the rows are written in.
void PrintTo(const Packet& packet, std::ostream* os) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes = encode(packet);
  *os << "packet {";
  for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    *os << ' ' << kHex[b >> 4] << kHex[b & 0xf];
  }
  if (bytes.size() > 64) *os << " ... (" << bytes.size() << " bytes)";
  *os << " }";
}

namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A row of the decoder's tables: bytes in, the text they must end with.
struct BytesAndText {
  const char* name;
  std::string bytes;
  const char* text;
};

// Feeds `bytes` and takes every packet they hold; gives the status that ended it.
Decoder::Status decodeAll(Decoder& d, const std::string& bytes, std::optional<Error>& err) {
  d.feed(bytes);
  Packet out;
  Decoder::Status s;
  while ((s = d.next(out, err)) == Decoder::Status::kPacket) {
  }
  return s;
}

// The program's CONNECT: the only one it ever sends, at either level.
ConnectPacket programConnect(int level) {
  ConnectPacket c;
  c.keepAliveSeconds = 30;
  c.clientId = "mqtt-smoke-cli";
  if (level == 3) {
    c.protocolName = "MQIsdp";
    c.protocolLevel = 3;
  }
  return c;
}

ConnectPacket fullConnect() {
  ConnectPacket c;
  c.cleanSession = false;
  c.keepAliveSeconds = 65535;
  c.clientId = "";
  c.will = Will{"last/will", std::string("gone\0\xff", 6), 2, true};
  c.username = "user";
  c.password = std::string("p\0ss", 4);
  return c;
}

PublishPacket publish(uint8_t qos, std::string topic, std::string payload, uint16_t id = 0,
                      bool dup = false, bool retain = false) {
  PublishPacket p;
  p.qos = qos;
  p.topic = std::move(topic);
  p.payload = std::move(payload);
  p.packetId = id;
  p.dup = dup;
  p.retain = retain;
  return p;
}

struct PacketRow {
  const char* name;
  Packet packet;
};

// Every packet kind a broker sends, with the field values most likely to be mangled: zero and
// all-ones identifiers, empty and binary strings, every flag.
const std::vector<PacketRow>& packetRows() {
  static const std::vector<PacketRow> rows = {
      {"connack accepted", ConnackPacket{false, 0}},
      {"connack session present, refused", ConnackPacket{true, 5}},
      {"connack code 255", ConnackPacket{false, 255}},
      {"publish qos 0 empty payload", publish(0, "test/topic", "")},
      {"publish qos 0 greeting", publish(0, "test/topic", "hello, broker!")},
      {"publish qos 1 binary topic and payload",
       publish(1, std::string("a\0\xff/\xc3", 5), std::string("\0\n%\xff", 4), 1)},
      {"publish qos 2 dup retain", publish(2, "t", "x", 65535, true, true)},
      {"publish qos 1 packet id 0", publish(1, "t", "", 0)},
      {"publish empty topic", publish(0, "", "payload")},
      {"puback", AckPacket{PacketType::kPuback, 1}},
      {"pubrec", AckPacket{PacketType::kPubrec, 0x1234}},
      {"pubrel", AckPacket{PacketType::kPubrel, 65535}},
      {"pubcomp", AckPacket{PacketType::kPubcomp, 0}},
      {"unsuback", AckPacket{PacketType::kUnsuback, 7}},
      {"suback one code", SubackPacket{1, {1}}},
      {"suback refusal among codes", SubackPacket{2, {0, 0x80, 2, 1}}},
      {"pingreq", EmptyPacket{PacketType::kPingreq}},
      {"pingresp", EmptyPacket{PacketType::kPingresp}},
      {"disconnect", EmptyPacket{PacketType::kDisconnect}},
  };
  return rows;
}

// The packets with a body that only a client sends, as the client writes them.
const std::vector<PacketRow>& clientPacketRows() {
  static const std::vector<PacketRow> rows = {
      {"connect of the program, level 4", programConnect(4)},
      {"connect of the program, level 3", programConnect(3)},
      {"connect with will, user and password", fullConnect()},
      {"connect with user, no password",
       [] {
         ConnectPacket c = programConnect(4);
         c.username = "only-user";
         c.will = Will{"", "", 1, false};
         return c;
       }()},
      {"subscribe one filter", SubscribePacket{1, {{"test/topic", 1}}}},
      {"subscribe many filters", SubscribePacket{300, {{"a/#", 0}, {"+/b", 2}, {"", 1}}}},
  };
  return rows;
}

// Length of the fixed header of an encoded packet (type byte and length bytes).
size_t headerLength(const std::string& bytes) {
  size_t i = 1;
  while (i < bytes.size() && (static_cast<uint8_t>(bytes[i]) & 0x80) != 0) ++i;
  return i + 1;
}

TEST(Codec, EveryPacketKindSurvivesARoundTrip) {
  for (const auto& row : packetRows()) {
    SCOPED_TRACE(row.name);
    std::string bytes = encode(row.packet);
    Decoder d;
    d.feed(bytes);
    Packet out;
    std::optional<Error> err;
    ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket) << (err ? err->text() : "");
    EXPECT_EQ(out, row.packet);
    EXPECT_EQ(typeOf(out), typeOf(row.packet));
    EXPECT_EQ(d.next(out, err), Decoder::Status::kNeedMore);
    EXPECT_EQ(d.endOfStream(), Error("EOF"));
  }
  // What the client writes, read back as a broker reads it.
  for (const auto& row : clientPacketRows()) {
    SCOPED_TRACE(row.name);
    const Result<Packet> out = test::decodeAsBroker(encode(row.packet));
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value(), row.packet);
  }
}

// A packet that only a client sends, from a broker, is its type alone: the stream goes on
// behind it, whatever its body held.
TEST(Decoder, APacketOnlyAClientSendsIsItsTypeAlone) {
  struct Row {
    std::string name;
    std::string bytes;
  };
  std::vector<Row> rows = {
      {"unsubscribe", B({0xa2, 5, 0, 2, 0, 1, 'a'})},
      {"connect cut short", B({0x10, 3, 0, 4, 'M'})},
      {"pingreq with a body", B({0xc0, 1, 7})},
      {"disconnect", B({0xe0, 0})},
  };
  for (const auto& row : clientPacketRows()) rows.push_back({row.name, encode(row.packet)});
  const AckPacket behind{PacketType::kPuback, 9};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Decoder d;
    d.feed(row.bytes + encode(behind));
    Packet out;
    std::optional<Error> err;
    ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket) << (err ? err->text() : "");
    const auto type = static_cast<PacketType>(static_cast<uint8_t>(row.bytes[0]) >> 4);
    EXPECT_EQ(out, Packet(EmptyPacket{type}));
    ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket) << (err ? err->text() : "");
    EXPECT_EQ(out, Packet(behind));
  }
}

TEST(Codec, LongestStringsSurviveARoundTrip) {
  std::string longest(65535, 'x');
  longest[0] = '\0';
  longest[65534] = '\xff';
  const std::vector<PacketRow> rows = {
      {"topic of 65535 bytes", publish(1, longest, longest, 3)},
      {"client id and password of 65535 bytes",
       [&] {
         ConnectPacket c = fullConnect();
         c.clientId = longest;
         c.password = longest;
         return c;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The PUBLISH through the client's own Decoder, which the broker's side leaves it to.
    const Result<Packet> out = test::decodeAsBroker(encode(row.packet));
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value(), row.packet);
  }
}

TEST(Codec, EncodesExactBytes) {
  const std::string clientId = "mqtt-smoke-cli";
  struct Row {
    const char* name;
    Packet packet;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"connect of the program, level 4", programConnect(4),
       B({0x10, 26, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 14}) + clientId},
      {"connect of the program, level 3", programConnect(3),
       B({0x10, 28, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x02, 0, 30, 0, 14}) + clientId},
      {"connect: password without user name is not sent",
       [] {
         ConnectPacket c;
         c.keepAliveSeconds = 30;
         c.clientId = "c";
         c.password = "secret";
         return c;
       }(),
       B({0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 1, 'c'})},
      {"connect with every field", fullConnect(),
       B({0x10, 43, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xf4, 0xff, 0xff, 0, 0, 0, 9}) + "last/will" +
           B({0, 6, 'g', 'o', 'n', 'e', 0, 0xff, 0, 4}) + "user" + B({0, 4, 'p', 0, 's', 's'})},
      {"connack", ConnackPacket{true, 3}, B({0x20, 2, 1, 3})},
      {"subscribe of the program", SubscribePacket{1, {{"test/topic", 1}}},
       B({0x82, 15, 0, 1, 0, 10}) + "test/topic" + B({1})},
      {"publish of the program", publish(0, "test/topic", "hello, broker!"),
       B({0x30, 26, 0, 10}) + "test/topic" + "hello, broker!"},
      {"publish qos 1 dup retain", publish(1, "t", "p", 0x0102, true, true),
       B({0x3b, 6, 0, 1, 't', 1, 2, 'p'})},
      {"publish qos 2", publish(2, "t", "", 5), B({0x34, 5, 0, 1, 't', 0, 5})},
      {"puback", AckPacket{PacketType::kPuback, 0xabcd}, B({0x40, 2, 0xab, 0xcd})},
      {"pubrec", AckPacket{PacketType::kPubrec, 1}, B({0x50, 2, 0, 1})},
      {"pubrel carries 0x2", AckPacket{PacketType::kPubrel, 1}, B({0x62, 2, 0, 1})},
      {"pubcomp", AckPacket{PacketType::kPubcomp, 1}, B({0x70, 2, 0, 1})},
      {"suback", SubackPacket{1, {1, 0x80}}, B({0x90, 4, 0, 1, 1, 0x80})},
      {"unsuback", AckPacket{PacketType::kUnsuback, 2}, B({0xb0, 2, 0, 2})},
      {"pingreq", EmptyPacket{PacketType::kPingreq}, B({0xc0, 0})},
      {"pingresp", EmptyPacket{PacketType::kPingresp}, B({0xd0, 0})},
      {"disconnect", EmptyPacket{PacketType::kDisconnect}, B({0xe0, 0})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encode(row.packet), row.bytes);
    std::string out = "xy";  // encode appends; what was there stays
    encode(row.packet, out);
    EXPECT_EQ(out, "xy" + row.bytes);
  }
}

TEST(Codec, RemainingLengthBoundaries) {
  struct Row {
    uint32_t length;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {0, B({0x00})},
      {127, B({0x7f})},
      {128, B({0x80, 0x01})},
      {16383, B({0xff, 0x7f})},
      {16384, B({0x80, 0x80, 0x01})},
      {2097151, B({0xff, 0xff, 0x7f})},
      {2097152, B({0x80, 0x80, 0x80, 0x01})},
      {268435455, B({0xff, 0xff, 0xff, 0x7f})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    std::string out;
    appendRemainingLength(row.length, out);
    EXPECT_EQ(out, row.bytes);

    // A whole packet of that length where it is cheap to build: a PUBLISH with an empty
    // topic has 2 bytes of fields, the payload makes up the rest.
    if (row.length >= 2 && row.length <= 2097152) {
      PublishPacket p = publish(0, "", std::string(row.length - 2, 'p'));
      std::string bytes = encode(p);
      ASSERT_EQ(bytes.size(), 1 + row.bytes.size() + row.length);
      EXPECT_EQ(bytes.substr(1, row.bytes.size()), row.bytes);
      Decoder d;
      d.feed(bytes);
      Packet got;
      std::optional<Error> err;
      ASSERT_EQ(d.next(got, err), Decoder::Status::kPacket);
      EXPECT_EQ(got, Packet(p));
    }

    // The decoder reads the same length back: one byte short of the body is still waiting,
    // the last byte completes it. Only the header and a few bytes are ever fed.
    Decoder d;
    d.feed(B({0xd0}) + row.bytes);  // PINGRESP: any body is ignored, so any length decodes
    Packet got;
    std::optional<Error> err;
    if (row.length == 0) {
      EXPECT_EQ(d.next(got, err), Decoder::Status::kPacket);
      continue;
    }
    EXPECT_EQ(d.next(got, err), Decoder::Status::kNeedMore);
    if (row.length <= 2097152) {
      d.feed(std::string(row.length - 1, 'b'));
      EXPECT_EQ(d.next(got, err), Decoder::Status::kNeedMore);
      d.feed("b");
      EXPECT_EQ(d.next(got, err), Decoder::Status::kPacket);
      EXPECT_EQ(got, Packet(EmptyPacket{PacketType::kPingresp}));
    }
  }
}

TEST(Decoder, EveryStrictPrefixNeedsMore) {
  for (const auto& row : packetRows()) {
    SCOPED_TRACE(row.name);
    std::string bytes = encode(row.packet);
    size_t header = headerLength(bytes);
    for (size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
      Decoder d;
      d.feed(std::string_view(bytes).substr(0, n));
      Packet out;
      std::optional<Error> err;
      ASSERT_EQ(d.next(out, err), Decoder::Status::kNeedMore) << (err ? err->text() : "");
      EXPECT_FALSE(err);
      EXPECT_EQ(d.endOfStream(), Error(n <= header ? "EOF" : "unexpected EOF"));
      // The rest completes the same packet.
      d.feed(std::string_view(bytes).substr(n));
      ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket);
      EXPECT_EQ(out, row.packet);
    }
  }
}

// The packets of packetRows() (and a large one) in a row, fed in chunks of many sizes, through
// both feed() and prepare()/commit(), taken out through one reused Packet: the same packets
// must come out in the same order whatever the chunking.
TEST(Decoder, ChunkingDoesNotChangeThePackets) {
  std::vector<Packet> sent;
  for (int round = 0; round < 20; ++round) {
    for (const auto& row : packetRows()) sent.push_back(row.packet);
    sent.push_back(publish(1, "big", std::string(70000 + static_cast<size_t>(round), 'z'), 1));
    // Decoded into the same Packet as the one before: nothing of that one may linger.
    sent.push_back(publish(0, "after/big", "small"));
  }
  std::string stream;
  for (const auto& p : sent) encode(p, stream);

  struct Row {
    const char* name;
    size_t chunk;  // 0: random sizes from 1 to 5000
    bool zeroCopy;
  };
  const std::vector<Row> rows = {
      {"one byte at a time", 1, false},
      {"two bytes", 2, false},
      {"three bytes", 3, true},
      {"seven bytes", 7, false},
      {"64 bytes", 64, true},
      {"4096 bytes", 4096, false},
      {"whole stream", 0x7fffffff, true},
      {"random sizes, feed", 0, false},
      {"random sizes, prepare", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> size(1, 5000);
    Decoder d;
    std::vector<Packet> got;
    Packet out;
    std::optional<Error> err;
    for (size_t at = 0; at < stream.size();) {
      size_t n = std::min(row.chunk != 0 ? row.chunk : size(rng), stream.size() - at);
      if (row.zeroCopy) {
        // Room for more than arrives, as a read into a fixed buffer leaves it.
        char* room = d.prepare(n + 100);
        std::copy_n(stream.data() + at, n, room);
        d.commit(n);
      } else {
        d.feed(std::string_view(stream).substr(at, n));
      }
      at += n;
      Decoder::Status s;
      // Kept while decoding goes on: a payload the decoder lent must stay as it arrived.
    while ((s = d.next(out, err)) == Decoder::Status::kPacket) got.push_back(out);
      ASSERT_EQ(s, Decoder::Status::kNeedMore) << (err ? err->text() : "");
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(got[i], sent[i]) << "packet " << i;
    }
    EXPECT_EQ(d.endOfStream(), Error("EOF"));
  }
}

TEST(Decoder, AStreamOfMessagesOnOneTopicDecodesAsEachAlone) {
  // Each message decoded into the Packet of the one before, as a reader's loop does, and at
  // every size around the one-byte remaining length; QoS 0 messages on one topic go a way of
  // their own, which must decode them as a fresh decoder does each alone.
  std::vector<Packet> sent;
  for (size_t n = 0; n <= 130; ++n) {
    sent.push_back(publish(0, "test/topic", std::string(n, static_cast<char>('a' + n % 26))));
  }
  sent.push_back(publish(0, "", "no topic"));
  sent.push_back(publish(0, "", ""));
  sent.push_back(publish(0, "test/topic", "after no topic"));
  sent.push_back(publish(0, "test/topix", "same length, other topic"));
  sent.push_back(publish(1, "test/topic", "a QoS 1 one between", 7));
  sent.push_back(publish(0, "test/topic", "QoS 0 again"));
  sent.push_back(publish(0, "test/topic", "retained", 0, false, true));
  sent.push_back(publish(0, "test/topic", "duplicate", 0, true));
  sent.push_back(publish(0, "test/topic", "last"));
  std::string stream;
  for (const auto& p : sent) encode(p, stream);

  for (size_t chunk : {size_t{1}, size_t{5}, size_t{77}, stream.size()}) {
    SCOPED_TRACE(chunk);
    Decoder d;
    Packet out;
    std::optional<Error> err;
    std::vector<Packet> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      d.feed(std::string_view(stream).substr(at, chunk));
      Decoder::Status s;
      while ((s = d.next(out, err)) == Decoder::Status::kPacket) got.push_back(out);
      ASSERT_EQ(s, Decoder::Status::kNeedMore) << (err ? err->text() : "");
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "packet " << i;
  }

  // A message too short for the topic it announces fails as it does alone.
  const std::string tooShort("\x30\x05\x00\x0a" "abc", 7);
  Decoder d;
  Packet out = publish(0, "0123456789", "x");
  std::optional<Error> err;
  d.feed(tooShort);
  EXPECT_EQ(d.next(out, err), Decoder::Status::kError);
  Decoder alone;
  Packet fresh;
  std::optional<Error> aloneErr;
  alone.feed(tooShort);
  EXPECT_EQ(alone.next(fresh, aloneErr), Decoder::Status::kError);
  ASSERT_TRUE(err && aloneErr);
  EXPECT_EQ(err->text(), aloneErr->text());
}

TEST(Decoder, MalformedInputGivesItsText) {
  const std::vector<BytesAndText> rows = {
      {"type 0", B({0x00, 0x00}), "unsupported packet type 0x0"},
      {"type 15", B({0xf0, 0x00}), "unsupported packet type 0xf"},
      {"type 15 with flags, body not yet sent", B({0xff, 0x05}), "unsupported packet type 0xf"},
      {"type 0 after a good packet", B({0xd0, 0x00, 0x00, 0x02, 1}), "unsupported packet type 0x0"},
      {"fifth remaining length byte", B({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "malformed remaining length"},
      {"fourth length byte continues", B({0xd0, 0xff, 0xff, 0xff, 0xff}),
       "malformed remaining length"},
      {"connack of 0 bytes", B({0x20, 0}), "EOF"},
      {"connack of 1 byte", B({0x20, 1, 0}), "EOF"},
      {"puback of 0 bytes", B({0x40, 0}), "EOF"},
      {"pubrec of 1 byte", B({0x50, 1, 0}), "EOF"},
      {"unsuback of 1 byte", B({0xb0, 1, 0}), "EOF"},
      {"suback of 1 byte", B({0x90, 1, 0}), "EOF"},
      {"suback without return codes", B({0x90, 2, 0, 1}), "EOF"},
      {"publish of 0 bytes", B({0x30, 0}), "EOF"},
      {"publish of 1 byte", B({0x30, 1, 0}), "EOF"},
      {"publish qos 1 of 1 byte", B({0x32, 1, 0}), "EOF"},
      {"publish topic longer than packet", B({0x30, 4, 0, 5, 'a', 'b'}),
       "error unpacking publish, payload length < 0"},
      {"publish topic length 65535 in short packet", B({0x30, 3, 0xff, 0xff, 'a'}),
       "error unpacking publish, payload length < 0"},
      {"publish qos 1 without packet id", B({0x32, 5, 0, 3, 'a', 'b', 'c'}),
       "error unpacking publish, payload length < 0"},
      {"publish qos 2 with half a packet id", B({0x34, 6, 0, 3, 'a', 'b', 'c', 0}),
       "error unpacking publish, payload length < 0"},
      {"publish qos 3, body not yet sent", B({0x36, 10}), "malformed packet: PUBLISH with QoS 3"},
      {"puback with flags 0x1", B({0x41, 2, 0, 1}),
       "malformed packet: reserved flags 0x1 on PUBACK"},
      {"pubrel without 0x2", B({0x60, 2, 0, 1}), "malformed packet: reserved flags 0x0 on PUBREL"},
      {"subscribe with 0x0", B({0x80, 2, 0, 1}),
       "malformed packet: reserved flags 0x0 on SUBSCRIBE"},
      {"unsubscribe with 0x3", B({0xa3, 2, 0, 1}),
       "malformed packet: reserved flags 0x3 on UNSUBSCRIBE"},
      {"connack with 0x8", B({0x28, 2, 0, 0}), "malformed packet: reserved flags 0x8 on CONNACK"},
      {"pingresp with 0xf", B({0xdf, 0}), "malformed packet: reserved flags 0xf on PINGRESP"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Decoder d;
    std::optional<Error> err;
    ASSERT_EQ(decodeAll(d, row.bytes, err), Decoder::Status::kError);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), row.text);
    // The decoder stays stuck: good bytes after an error do not revive it.
    err.reset();
    EXPECT_EQ(decodeAll(d, B({0xd0, 0}), err), Decoder::Status::kError);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), row.text);
  }
}

// A peer that breaks the rules in ways others rely on is let through: padding after fixed
// fields, topics that are not UTF-8, long remaining-length encodings, many return codes.
TEST(Decoder, LenientWherePeersRelyOnIt) {
  const std::vector<std::pair<const char*, std::pair<std::string, Packet>>> rows = {
      {"connack with extra bytes", {B({0x20, 4, 1, 0, 9, 9}), ConnackPacket{true, 0}}},
      {"connack reserved ack flags", {B({0x20, 2, 0xfe, 2}), ConnackPacket{false, 2}}},
      {"puback with extra bytes", {B({0x40, 3, 0, 7, 0}), AckPacket{PacketType::kPuback, 7}}},
      {"pingresp with a body", {B({0xd0, 2, 1, 2}), EmptyPacket{PacketType::kPingresp}}},
      {"remaining length in two bytes for 2",
       {B({0xb0, 0x82, 0x00, 0, 4}), AckPacket{PacketType::kUnsuback, 4}}},
      {"suback with five codes",
       {B({0x90, 7, 0, 1, 0, 1, 2, 0x80, 0x42}), SubackPacket{1, {0, 1, 2, 0x80, 0x42}}}},
      {"publish topic with NUL, 0xff and broken UTF-8",
       {B({0x30, 7, 0, 4, 0, 0xff, 0xc3, '/', 'p'}),
        publish(0, std::string("\0\xff\xc3/", 4), "p")}},
      {"publish exactly filled by topic and id",
       {B({0x32, 5, 0, 1, 't', 0, 9}), publish(1, "t", "", 9)}},
      {"publish qos 0 with dup", {B({0x38, 3, 0, 1, 't'}), publish(0, "t", "", 0, true)}},
  };
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    Decoder d;
    d.feed(row.first);
    Packet out;
    std::optional<Error> err;
    ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket) << (err ? err->text() : "");
    EXPECT_EQ(out, row.second);
    EXPECT_EQ(d.next(out, err), Decoder::Status::kNeedMore);
  }
}

// Type and flags are judged as soon as the fixed header is whole, not before: a lone type
// byte of 0xf0 is not yet an error, and a length still being sent is not either.
TEST(Decoder, JudgesTheTypeOnceTheFixedHeaderIsWhole) {
  Decoder d;
  Packet out;
  std::optional<Error> err;
  d.feed(B({0xf0}));
  EXPECT_EQ(d.next(out, err), Decoder::Status::kNeedMore);
  d.feed(B({0x80}));
  EXPECT_EQ(d.next(out, err), Decoder::Status::kNeedMore);
  EXPECT_EQ(d.endOfStream(), Error("EOF"));
  d.feed(B({0x01}));
  ASSERT_EQ(d.next(out, err), Decoder::Status::kError);
  EXPECT_EQ(err, Error("unsupported packet type 0xf"));
}

TEST(Decoder, EndOfStreamTellsHeaderFromBody) {
  const std::vector<BytesAndText> rows = {
      {"nothing", "", "EOF"},
      {"type byte only", B({0x30}), "EOF"},
      {"length not finished", B({0x30, 0x80}), "EOF"},
      {"header whole, no body", B({0x30, 10}), "EOF"},
      {"one body byte", B({0x30, 10, 0}), "unexpected EOF"},
      {"packet then a header", B({0xd0, 0, 0x40, 2}), "EOF"},
      {"packet then part of a body", B({0xd0, 0, 0x40, 2, 0}), "unexpected EOF"},
      {"huge length announced, little sent", B({0x30, 0xff, 0xff, 0xff, 0x7f, 0, 1, 't'}),
       "unexpected EOF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Decoder d;
    std::optional<Error> err;
    decodeAll(d, row.bytes, err);
    EXPECT_EQ(d.endOfStream(), Error(row.text));
  }
}

// A peer that announces 256 MiB and sends 10 bytes costs about 10 bytes, and the memory a
// single big packet needed is given back once it has gone.
TEST(Decoder, MemoryFollowsTheBytesThatArrived) {
  Decoder d;
  Packet out;
  std::optional<Error> err;
  d.feed(B({0x30, 0xff, 0xff, 0xff, 0x7f}) + std::string(10, 'x'));
  EXPECT_EQ(d.next(out, err), Decoder::Status::kNeedMore);
  EXPECT_LT(d.capacity(), size_t{4096});
  for (int i = 0; i < 100; ++i) d.feed(std::string(1000, 'y'));
  EXPECT_EQ(d.next(out, err), Decoder::Status::kNeedMore);
  EXPECT_LT(d.capacity(), size_t{4 * 100'000});

  Decoder big;
  big.feed(encode(publish(0, "t", std::string(3 << 20, 'p'))));
  ASSERT_EQ(big.next(out, err), Decoder::Status::kPacket);
  big.feed(encode(EmptyPacket{PacketType::kPingresp}));
  ASSERT_EQ(big.next(out, err), Decoder::Status::kPacket);
  EXPECT_LT(big.capacity(), size_t{1} << 20);
}

// A big message read by read, as a connection reads it: the buffer grows with what arrived,
// then takes room for the whole packet and no more, and the payload handed out is that room,
// not a copy, so the message is in memory once.
TEST(Decoder, BigPacketIsHeldOnce) {
  constexpr size_t kRead = 64 * 1024;
  const std::string payload(8 << 20, 'p');
  const std::string stream = encode(publish(1, "t", payload, 3));
  Decoder d;
  Packet out;
  std::optional<Error> err;
  size_t at = 0;
  Decoder::Status s = Decoder::Status::kNeedMore;
  while (at < stream.size()) {
    size_t n = std::min(kRead, stream.size() - at);
    std::copy_n(stream.data() + at, n, d.prepare(kRead));
    d.commit(n);
    at += n;
    ASSERT_LE(d.capacity(), 4 * at + kRead) << "after " << at << " bytes";
    s = d.next(out, err);
    if (s != Decoder::Status::kNeedMore) break;
  }
  ASSERT_EQ(s, Decoder::Status::kPacket) << (err ? err->text() : "");
  EXPECT_EQ(at, stream.size());
  EXPECT_LE(d.capacity(), stream.size() + kRead);
  const PublishPacket got = std::get<PublishPacket>(out);
  ASSERT_EQ(got.payload, payload);
  // The payload lies in the decoder's buffer: its end is the packet's end.
  const char* room = d.prepare(0);
  EXPECT_EQ(got.payload.data() + got.payload.size(), room);

  // The next packets go elsewhere and leave the lent payload as it was.
  d.feed(encode(publish(0, "t", std::string(kRead, 'q'))));
  ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket);
  EXPECT_EQ(got.payload, payload);
}

// A moved-from payload reads as empty, never as a view into a buffer it no longer keeps; the
// one moved to keeps the bytes, and copies share them.
TEST(SharedBytes, AMovedFromOneIsEmpty) {
  SharedBytes source("hello, broker!");
  SharedBytes copy = source;
  SharedBytes moved(std::move(source));
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): what is tested
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(moved.view(), "hello, broker!");
  EXPECT_EQ(moved.data(), copy.data()) << "a copy shares the buffer";

  SharedBytes assigned("other");
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.view(), "");
  copy = SharedBytes();
  EXPECT_EQ(assigned.view(), "hello, broker!") << "the last holder keeps the buffer alive";
}

// A connection reads up to a chunk, but on in the buffer in hand while that has the least room
// it asks for: a quiet connection's packets all land in the first buffer, lent payloads stay as
// they were, and only when the room runs short does a new buffer with a whole chunk come.
TEST(Decoder, ReadsGoOnInTheBufferInHand) {
  constexpr size_t kChunk = 64 * 1024, kLeast = 2 * 1024;
  Decoder d;
  Packet out;
  std::optional<Error> err;
  auto arrive = [&](std::span<char> room, const std::string& bytes) {
    ASSERT_GE(room.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    d.commit(bytes.size());
  };

  arrive(d.prepareUpTo(4096, 4096), encode(SubackPacket{1, {1}}));
  ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket);
  const size_t first = d.capacity();
  std::span<char> room = d.prepareUpTo(kChunk, kLeast);
  EXPECT_EQ(d.capacity(), first);
  EXPECT_EQ(room.size(), first);

  arrive(room, encode(publish(0, "test/topic", "hello, broker!")));
  ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket);
  const PublishPacket echo = std::get<PublishPacket>(out);
  room = d.prepareUpTo(kChunk, kLeast);
  EXPECT_EQ(d.capacity(), first) << "a new buffer while the one in hand had room";
  EXPECT_EQ(room.data(), echo.payload.data() + echo.payload.size());

  // Filled to below the least room: the next read gets a whole chunk elsewhere.
  const std::string filler = encode(publish(0, "t", std::string(room.size() - kLeast, 'f')));
  arrive(room, filler);
  ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket);
  room = d.prepareUpTo(kChunk, kLeast);
  EXPECT_EQ(room.size(), kChunk);
  EXPECT_NE(d.capacity(), first);
  arrive(room, encode(publish(0, "t", std::string(kChunk / 2, 'q'))));
  ASSERT_EQ(d.next(out, err), Decoder::Status::kPacket);
  EXPECT_EQ(echo.payload.view(), "hello, broker!");
}

}  // namespace
}  // namespace mqtt
