// The MQTT 3.1.1 client (with the fall-back to 3.1): settings, handlers and the operations a
// program calls. All network work runs on the client's own threads; results come back through
// completion tokens and the handlers. The library prints nothing and keeps no log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "token.h"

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
};

// Everything the client is created from. The client takes a copy; later changes to this
// record do not reach it.
struct ClientSettings {
  using Duration = std::chrono::steady_clock::duration;

  // Parses "tcp://host:port" (IPv6 hosts in brackets, port 1883 when none) and appends it
  // to `brokers`. Gives the reason when the text is not such an address.
  [[nodiscard]] std::optional<Error> addBroker(std::string_view url);

  std::vector<BrokerAddress> brokers;
  std::string clientId;
  std::string username;  // sent only when not empty
  std::string password;  // sent only with a user name, and only when not empty
  bool cleanSession = true;
  bool willEnabled = false;
  std::string willTopic;
  std::string willPayload;
  uint8_t willQos = 0;
  bool willRetain = false;
  // 0: MQTT 3.1.1 with one fall-back to 3.1; 3 or 4: that level only.
  unsigned protocolVersion = 0;
  std::chrono::seconds keepAlive{30};
  Duration pingTimeout = std::chrono::seconds(10);
  Duration connectTimeout = std::chrono::seconds(30);  // per try, handshake included
  Duration dialTimeout = std::chrono::seconds(30);     // establishing a TCP connection
  bool autoReconnect = true;
  Duration maxReconnectInterval = std::chrono::minutes(10);
  bool connectRetry = false;
  Duration connectRetryInterval = std::chrono::seconds(30);
  // 0: no deadline on writing a PUBLISH, and operations wait up to 30 s for the sending task
  // to take their packet; otherwise both use this.
  Duration writeTimeout{0};

  MessageHandler defaultHandler;
  ConnectHandler onConnect;
  ConnectionLostHandler onConnectionLost;

  // Fixed in the client; settings only so that tests can make time pass faster.
  Duration initialReconnectDelay = std::chrono::seconds(1);
  Duration lossRepeatWindow = std::chrono::seconds(3);
  // Unset: 5 s when keepAlive is above 10 s, else a quarter of keepAlive.
  std::optional<Duration> keepAliveCheckInterval;
  // While the connection stays up, a SUBACK later than this fails the subscription.
  Duration subackTimeout = std::chrono::seconds(60);
};

// The client. Create it, connect, then subscribe, publish and disconnect.
// Thread rule: any thread, handlers included (they may call back into the client). The
// destructor stops every task and joins it; a program that ends without destroying the client
// simply has its tasks cut off.
class Client {
 public:
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects on a task of its own. The token completes without error once the broker has
  // accepted the client, its tasks run and onConnect has been started; else with the error
  // of the attempt ("network Error : dial tcp ...", "not Authorized", ...).
  Token connect();

  // Sends SUBSCRIBE for one topic filter; the token completes on its SUBACK whatever the
  // return code, or with an error when the request cannot be sent or the connection goes.
  Token subscribe(const std::string& topicFilter, uint8_t qos);

  // Sends PUBLISH; at QoS 0 the token completes once written, at QoS 1 and 2 once the
  // exchange has ended. While reconnecting, a QoS 0 message is dropped and the token
  // completes at once without error.
  Token publish(const std::string& topic, uint8_t qos, bool retain, std::string_view payload);

  // Sends DISCONNECT and closes, on a task of its own; returns when that is done or after
  // `quiesce`, whichever is first.
  void disconnect(std::chrono::milliseconds quiesce);

  bool isConnected() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mqtt
