// Micro-benchmarks of the codec, the part of the client every message goes through twice: a
// PUBLISH encoded and decoded with a small and a large payload, and the decoder fed a read's
// worth of many small packets at once, as the reading task sees a flood.
#include <benchmark/benchmark.h>

#include <string>

#include "codec.h"

namespace {

mqtt::PublishPacket publishOf(size_t payloadSize) {
  mqtt::PublishPacket p;
  p.qos = 0;
  p.topic = "test/topic";
  p.payload = std::string(payloadSize, 'x');
  return p;
}

void encodePublish(benchmark::State& state) {
  const mqtt::Packet packet = publishOf(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    mqtt::encode(packet, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(encodePublish)->Arg(32)->Arg(64 * 1024);

void decodePublish(benchmark::State& state) {
  const std::string wire = mqtt::encode(publishOf(static_cast<size_t>(state.range(0))));
  mqtt::Decoder decoder;
  mqtt::Packet packet;
  std::optional<mqtt::Error> err;
  for (auto _ : state) {
    decoder.feed(wire);
    if (decoder.next(packet, err) != mqtt::Decoder::Status::kPacket) {
      state.SkipWithError("the packet did not decode");
      break;
    }
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(decodePublish)->Arg(32)->Arg(64 * 1024);

// One read brings `range(0)` packets of 32-byte payload; all are taken before the next read.
void decodeManyPerFeed(benchmark::State& state) {
  const auto perFeed = static_cast<size_t>(state.range(0));
  const std::string one = mqtt::encode(publishOf(32));
  std::string chunk;
  for (size_t i = 0; i < perFeed; ++i) chunk += one;
  mqtt::Decoder decoder;
  mqtt::Packet packet;
  std::optional<mqtt::Error> err;
  for (auto _ : state) {
    decoder.feed(chunk);
    size_t got = 0;
    while (decoder.next(packet, err) == mqtt::Decoder::Status::kPacket) ++got;
    if (got != perFeed) {
      state.SkipWithError("a packet was lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(perFeed));
}
BENCHMARK(decodeManyPerFeed)->Arg(1)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
