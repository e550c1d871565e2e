// Fuzzes the packet decoder with what a hostile broker could send. The input is the byte stream
// itself, so seeds are plain packets. It is decoded twice, in one piece through feed() and in
// chunks (sizes derived from the input) through prepareUpTo()/commit(); both must give the same
// packets, the same error and the same end-of-stream text. Every packet must survive being
// encoded and decoded again, and the buffer must stay bounded by the bytes that arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<mqtt::Packet> packets;
  std::optional<mqtt::Error> error;
  std::string endText;
};

// Takes every packet now buffered; false once the decoder has failed.
bool drain(mqtt::Decoder& d, Outcome& o) {
  mqtt::Packet packet;
  std::optional<mqtt::Error> err;
  for (;;) {
    switch (d.next(packet, err)) {
      case mqtt::Decoder::Status::kPacket:
        o.packets.push_back(packet);
        break;
      case mqtt::Decoder::Status::kNeedMore:
        check(!err);
        return true;
      case mqtt::Decoder::Status::kError:
        check(err.has_value());
        o.error = err;
        return false;
    }
  }
}

void checkMemory(const mqtt::Decoder& d, size_t arrived, size_t largestChunk) {
  // Doubling growth and the room a read asks for, never an announced length.
  check(d.capacity() <= 4 * (arrived + largestChunk) + 64);
}

Outcome wholeInput(std::string_view in) {
  Outcome o;
  mqtt::Decoder d;
  d.feed(in);
  checkMemory(d, in.size(), 0);
  drain(d, o);
  o.endText = d.endOfStream().text();
  return o;
}

Outcome inChunks(std::string_view in) {
  Outcome o;
  mqtt::Decoder d;
  // The chunking comes from the input, so that a finding reproduces from its file alone.
  uint32_t state = 2166136261u;
  for (char c : in) state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
  size_t at = 0;
  size_t largest = 0;
  while (at < in.size()) {
    state = state * 1103515245u + 12345u;
    size_t room = 1 + (state >> 16) % 64;
    // Asked for up to `room`, going on in the buffer in hand while it has `least`.
    size_t least = 1 + (state >> 24) % room;
    largest = std::max(largest, room);
    std::span<char> space = d.prepareUpTo(room, least);
    check(space.size() >= least && space.size() <= room);
    size_t n = std::min(space.size() - (state >> 8) % space.size(), in.size() - at);
    std::memcpy(space.data(), in.data() + at, n);
    d.commit(n);
    at += n;
    checkMemory(d, at, largest);
    if (!drain(d, o)) break;
  }
  o.endText = d.endOfStream().text();
  return o;
}

void checkRoundTrip(const mqtt::Packet& packet) {
  std::string bytes = mqtt::encode(packet);
  mqtt::Decoder d;
  d.feed(bytes);
  mqtt::Packet again;
  std::optional<mqtt::Error> err;
  check(d.next(again, err) == mqtt::Decoder::Status::kPacket);
  check(again == packet);
  check(mqtt::typeOf(again) == mqtt::typeOf(packet));
  check(d.next(again, err) == mqtt::Decoder::Status::kNeedMore);
  check(d.endOfStream().text() == "EOF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Outcome whole = wholeInput(in);
  Outcome chunked = inChunks(in);
  check(whole.packets == chunked.packets);
  check(whole.error == chunked.error);
  if (!whole.error) check(whole.endText == chunked.endText);
  for (const auto& packet : whole.packets) checkRoundTrip(packet);
  return 0;
}
