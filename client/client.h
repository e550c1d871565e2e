// The MQTT 3.1.1 client (with the fall-back to 3.1): the operations a program calls on a client
// made from its settings (settings.h, which this brings). All network work runs on the client's
// own threads; results come back through completion tokens and the handlers. The library prints
// nothing and keeps no log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "settings.h"
#include "token.h"

namespace mqtt {

// The client. Create it, connect, then subscribe, publish and disconnect.
// Thread rule: any thread, handlers included (they may call back into the client). The
// destructor stops every task and joins it; a program that ends without destroying the client
// simply has its tasks cut off.
// Handlers (the settings' defaultHandler, onConnect and onConnectionLost) run on the client's
// own threads and must not throw: nothing there catches, so an exception that leaves a handler
// ends the process (std::terminate). A handler that can fail catches its own failures.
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
