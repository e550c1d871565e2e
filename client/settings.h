// What the client is created from: the broker addresses, the CONNECT values, the time limits and
// the handlers, each with its default. A program fills one ClientSettings and hands it to the
// Client (client.h); the library's own parts read the client's copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"

namespace mqtt {

class Client;

// One incoming PUBLISH as the client decoded it. The views are valid only during the handler
// call that receives the message.
struct Message {
  std::string_view topic;    // byte for byte as received, not validated
  std::string_view payload;  // byte for byte as received, possibly empty
  uint8_t qos = 0;
  bool duplicate = false;
  bool retained = false;
  uint16_t packetId = 0;  // 0 at QoS 0
};

using MessageHandler = std::function<void(Client&, const Message&)>;
using ConnectHandler = std::function<void(Client&)>;
using ConnectionLostHandler = std::function<void(Client&, const Error&)>;

struct BrokerAddress {
  std::string host;  // an IP literal or a host name, without brackets
  uint16_t port = 1883;
  bool tls = false;  // the connection speaks TLS to the broker (inside the proxy's tunnel, if any)
};

// What a TLS connection is verified with and shows the broker. Paths are read when a
// connection is made, never at build time; read only for brokers with `tls` set.
struct TlsConfig {
  // Empty: the system's trust store, as OpenSSL finds it (SSL_CERT_FILE and SSL_CERT_DIR apply).
  std::string caFile;
  // The client's certificate and its private key (PEM), both or neither.
  std::string certFile;
  std::string keyFile;
};

// Everything the client is created from. The client takes a copy; later changes to this
// record do not reach it.
struct ClientSettings {
  using Duration = Clock::duration;

  // Parses "tcp://host:port" (IPv6 hosts in brackets, port 1883 when none), or the same with
  // "ssl://", "tls://" or "mqtts://" for TLS (port 8883 when none), and appends it to `brokers`. Gives the reason when the text is not such an address.
  [[nodiscard]] std::optional<Error> addBroker(std::string_view url);

  std::vector<BrokerAddress> brokers;
  std::string clientId;
  std::string username;  // sent only when not empty
  std::string password;  // sent only with a user name, and only when not empty
  TlsConfig tls;
  bool cleanSession = true;
  bool willEnabled = false;
  std::string willTopic;
  std::string willPayload;
  uint8_t willQos = 0;
  bool willRetain = false;
  // 0: MQTT 3.1.1 with one fall-back to 3.1; 3 or 4: that level only.
  unsigned protocolVersion = 0;
  // 0: no keep-alive (no pings); sent in CONNECT, so 65,535 s at the most (more counts as that).
  std::chrono::seconds keepAlive{30};
  Duration pingTimeout = std::chrono::seconds(10);
  Duration connectTimeout = std::chrono::seconds(30);  // per try, handshake included
  Duration dialTimeout = std::chrono::seconds(30);     // establishing a TCP connection
  bool autoReconnect = true;
  Duration maxReconnectInterval = std::chrono::minutes(10);
  bool connectRetry = false;
  Duration connectRetryInterval = std::chrono::seconds(30);
  // How long subscribe, publish and the messages sent again after a reconnection wait for the
  // sending side to take their packet (0: 30 s). No deadline is put on the write itself.
  Duration writeTimeout{0};

  // Run on the client's threads; they must not throw (client.h says why).
  MessageHandler defaultHandler;
  ConnectHandler onConnect;
  ConnectionLostHandler onConnectionLost;

  // Fixed in the client; settings only so that tests can make time pass faster.
  Duration initialReconnectDelay = std::chrono::seconds(1);
  Duration lossRepeatWindow = std::chrono::seconds(3);
  // Unset or 0: 5 s when keepAlive is above 10 s or 0, else a quarter of keepAlive.
  std::optional<Duration> keepAliveCheckInterval;
  // While the connection stays up, a SUBACK later than this fails the subscription: a broker
  // that answers pings but never the SUBSCRIBE. A broker that falls silent is found first by
  // the keep-alive, 40 to 45 s after the connection, and its subscription fails as a loss; so
  // the limit is the shortest past that: the keep-alive ticks, every 5 s, find it expired 50 to
  // 55 s after the SUBSCRIBE, and the longest run (both connection tries, this wait, the
  // window, the quiesce) takes about 121 s.
  Duration subackTimeout = std::chrono::seconds(50);
};

}  // namespace mqtt
