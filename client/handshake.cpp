// The connection attempt and its protocol fall-back. Each try has one deadline, fixed just
// before its dial, that bounds the CONNECT write and the wait for the first packet alike.
#include "handshake.h"

#include <algorithm>
#include <utility>

#ifdef MQTT_TLS_BUILT
#include "tls.h"
#endif

namespace mqtt {
namespace {

Error networkError(const Error& cause) { return Error("network Error : " + cause.text()); }

// TLS over the stream just dialled, bounded by the deadlines already set on it.
Result<std::unique_ptr<Transport>> secure(std::unique_ptr<Transport> stream,
                                          const BrokerAddress& broker, const TlsConfig& config) {
#ifdef MQTT_TLS_BUILT
  return startTls(std::move(stream), broker.host, broker.port, config);
#else
  (void)stream, (void)broker, (void)config;
  return Error("tls: this program was built without TLS");
#endif
}

ConnectPacket connectValues(const ClientSettings& s) {
  ConnectPacket connect;
  connect.cleanSession = s.cleanSession;
  connect.keepAliveSeconds = ConnectionTiming::from(s).keepAliveSeconds;
  connect.clientId = s.clientId;
  if (s.willEnabled) connect.will = Will{s.willTopic, s.willPayload, s.willQos, s.willRetain};
  if (!s.username.empty()) {
    connect.username = s.username;
    connect.password = s.password;
  }
  return connect;
}

}  // namespace

std::string refusalText(uint8_t returnCode) {
  // The codes MQTT 3.1.1 defines, 1 to 5, and 255 apart from them.
  static constexpr const char* kByCode[] = {"unacceptable protocol version", "identifier rejected",
                                            "server Unavailable", "bad user name or password",
                                            "not Authorized"};
  if (returnCode >= 1 && returnCode <= 5) return kByCode[returnCode - 1];
  if (returnCode == 255) return "protocol Violation";
  return "connection refused with reserved CONNACK return code " + std::to_string(returnCode);
}

struct Handshake::TryOutcome {
  Result<Accepted> result;
  bool dialed = false;             // the stream was opened, so the handshake itself failed
  std::optional<uint8_t> refusal;  // the CONNACK's non-zero return code, if that was it
};

Handshake::Handshake(const ClientSettings& settings, DialFunction dial,
                     std::function<void()> connectWritten)
    : connect_(connectValues(settings)),
      tls_(settings.tls),
      connectTimeout_(settings.connectTimeout),
      dial_(std::move(dial)),
      connectWritten_(std::move(connectWritten)) {}

Result<Accepted> Handshake::attempt(const std::vector<BrokerAddress>& brokers,
                                    std::optional<uint8_t> fixedLevel) const {
  std::optional<Error> last;
  for (const BrokerAddress& broker : brokers) {
    TryOutcome first = tryLevel(broker, fixedLevel.value_or(4));
    if (first.result.ok()) return std::move(first.result);
    last = first.result.error();
    // The fall-back only answers a failed handshake; a broker we could not reach over TCP is
    // not asked again.
    if (fixedLevel || !first.dialed) continue;
    TryOutcome second = tryLevel(broker, 3);
    if (second.result.ok()) return std::move(second.result);
    // A broker that refuses 3.1 as a protocol it does not speak gave its real answer to the
    // 3.1.1 try; that is the cause the user has to act on.
    if (second.refusal != uint8_t{1}) last = second.result.error();
  }
  return last.value_or(Error("no broker address"));
}

Handshake::TryOutcome Handshake::tryLevel(const BrokerAddress& broker, uint8_t level) const {
  TryOutcome out{Error("no try made"), false, std::nullopt};
#ifndef MQTT_TLS_BUILT
  // Said before any connection is made: no try of this build can reach such a broker.
  if (broker.tls) {
    out.result = networkError(
        Error("tls: this program was built without TLS, which a broker at " + broker.host +
              " needs (configure it with MQTT_TLS=ON, which needs OpenSSL)"));
    return out;
  }
#endif
  const Clock::time_point deadline = Clock::now() + connectTimeout_;
  auto dialed = dial_(broker.host, broker.port, deadline);
  if (!dialed.ok()) {
    out.result = networkError(dialed.error());
    return out;
  }
  out.dialed = true;
  std::unique_ptr<Transport> transport = std::move(*dialed);
  transport->setReadDeadline(deadline);
  transport->setWriteDeadline(deadline);
  if (broker.tls) {
    // A failed TLS handshake counts as the broker's answer, as a missing CONNACK does.
    auto secured = secure(std::move(transport), broker, tls_);
    if (!secured.ok()) {
      out.result = networkError(secured.error());
      return out;
    }
    transport = std::move(*secured);
  }

  ConnectPacket connect = connect_;
  connect.protocolName = level == 3 ? "MQIsdp" : "MQTT";
  connect.protocolLevel = level;
  if (auto err = transport->write(encode(connect))) {
    transport->close();
    out.result = networkError(*err);
    return out;
  }
  if (connectWritten_) connectWritten_();
  out.result = readConnack(std::move(transport), level, out.refusal);
  return out;
}

Result<Accepted> Handshake::readConnack(std::unique_ptr<Transport> transport, uint8_t level,
                                        std::optional<uint8_t>& refusal) {
  Decoder decoder;
  Packet first;
  std::optional<Error> err;
  constexpr size_t kChunk = 4096;
  for (;;) {
    Decoder::Status status = decoder.next(first, err);
    if (status == Decoder::Status::kPacket) break;
    if (status == Decoder::Status::kError) {
      transport->close();
      return networkError(*err);
    }
    char* space = decoder.prepare(kChunk);
    auto got = transport->read(space, kChunk);
    if (!got.ok()) {
      decoder.commit(0);
      transport->close();
      return networkError(got.error());
    }
    decoder.commit(*got);
    if (*got == 0) {
      transport->close();
      return networkError(decoder.endOfStream());
    }
  }
  const auto* connack = std::get_if<ConnackPacket>(&first);
  if (!connack) {
    transport->close();
    return networkError(Error("non-CONNACK first packet received"));
  }
  if (connack->returnCode != 0) {
    transport->close();
    refusal = connack->returnCode;
    return Error(refusalText(connack->returnCode));
  }
  transport->setReadDeadline(std::nullopt);
  transport->setWriteDeadline(std::nullopt);
  return Accepted{std::move(transport), std::move(decoder), level};
}

}  // namespace mqtt
