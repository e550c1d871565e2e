// The client's packets as a broker reads them, for the tests' brokers and checks. The client's
// own Decoder reads what a broker sends; the packets that only a client sends, which the client
// never needs to read, come out of it as their type alone. This reads CONNECT and SUBSCRIBE in
// full and leaves every other packet to the client's Decoder, texts and all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codec.h"
#include "error.h"

namespace mqtt::test {

// Thread rule: not thread-safe, as Decoder.
class BrokerDecoder {
 public:
  void feed(std::string_view bytes);
  // As Decoder's: read up to `n` bytes into prepare(n), then commit(count).
  char* prepare(size_t n);
  void commit(size_t count);

  // As Decoder::next. A CONNECT or SUBSCRIBE that breaks the rules gives a text of its own
  // ("malformed CONNECT: ...").
  Decoder::Status next(Packet& out, std::optional<Error>& err);

 private:
  std::string buf_;  // bytes not yet handed on, from the start of a packet
  size_t end_ = 0;   // of the bytes in buf_ that arrived
  Decoder others_;
  std::optional<Error> failed_;
};

// The one packet in `bytes`, read as a broker reads it; the error text when it is none.
Result<Packet> decodeAsBroker(std::string_view bytes);

}  // namespace mqtt::test
