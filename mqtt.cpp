// The smoke test: connect to the broker, subscribe to "test/topic", publish a greeting on it,
// print what comes back for five seconds, disconnect. Every line goes to standard output in
// one write; a failed connect or subscribe ends the run at once with status 1.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "client.h"

namespace {

#ifndef MQTT_BROKER_HOST
#define MQTT_BROKER_HOST "127.0.0.1"
#endif

// The identifier is chosen when building, and its default lives in the build alone.
#ifndef MQTT_CLIENT_ID
#error "MQTT_CLIENT_ID, the client identifier as a string literal, comes from the build"
#endif

constexpr std::string_view kBrokerUrl = "tcp://" MQTT_BROKER_HOST ":1883";
constexpr std::string_view kClientId = MQTT_CLIENT_ID;
constexpr std::string_view kTopic = "test/topic";
constexpr std::string_view kGreeting = "hello, broker!";

// Both are fixed texts of 14 characters, printable ASCII; the identifier, given when building,
// also without a blank. A slip in either would still pass a run against a broker.
constexpr bool isFixedText(std::string_view text, char lowest) {
  if (text.size() != 14) return false;
  for (char c : text) {
    if (c < lowest || c > '~') return false;
  }
  return true;
}
static_assert(isFixedText(kGreeting, ' '), "the greeting is 14 printable ASCII characters");
static_assert(isFixedText(kClientId, '!'),
              "the client identifier is 14 printable ASCII characters without a blank");

constexpr auto kListeningTime = std::chrono::seconds(5);
constexpr auto kQuiesce = std::chrono::milliseconds(250);

// Standard output is unbuffered here: each line is built whole and handed over in one write, so
// lines from the client's threads never mix. A short write (a pipe near full) is finished off
// rather than cut; errors are not reported, there is nowhere to report them.
void writeLine(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The parts of one line, end to end, in a buffer with room for them all.
struct LineBuilder {
  char* at;
  void append(std::string_view part) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
};

void messageHandler(mqtt::Client&, const mqtt::Message& message) {
  // Payload and topic are arguments, never part of a format: a '%' in them is just a byte.
  // Room for them and for more than the fixed words; most lines fit on the stack, which spares
  // a flood an allocation for every line.
  const size_t room = message.payload.size() + message.topic.size() + 64;
  char small[512];
  std::string large;
  char* line = small;
  if (room > sizeof small) {
    large.resize(room);
    line = large.data();
  }
  LineBuilder out{line};
  out.append("Received message: ");
  out.append(message.payload);
  out.append(" from topic: ");
  out.append(message.topic);
  *out.at++ = '\n';
  writeLine(std::string_view(line, static_cast<size_t>(out.at - line)));
}

void connectHandler(mqtt::Client&) { writeLine("Connected to broker\n"); }

void connectionLostHandler(mqtt::Client&, const mqtt::Error& reason) {
  writeLine("Connection lost: " + reason.text() + "\n");
}

// A descriptor 0 to 2 that the caller left closed would be handed to the broker's socket by
// the next socket() call, and the report lines would then go to the broker. /dev/null holds
// the place instead.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

[[noreturn]] void fail(std::string_view prefix, const mqtt::Error& error) {
  writeLine(std::string(prefix) + error.text() + "\n");
  // No clean-up and no DISCONNECT: the system closes the connection.
  std::_Exit(1);
}

}  // namespace

int main() {
  // One malloc arena for every thread: the client's threads allocate little and seldom at the
  // same moment, and an arena of its own costs each thread mappings and page faults on its way
  // to its first packet, and the process more to tear down.
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 1);
#endif
  holdStandardDescriptors();

  // Every value is a constant of the program. Left at the client's defaults: no user name or
  // password, no Will, no TLS, an in-memory message store, no connect retry, no write timeout.
  mqtt::ClientSettings clientSettings;
  if (auto err = clientSettings.addBroker(kBrokerUrl)) fail("Error connecting to broker: ", *err);
  clientSettings.clientId = std::string(kClientId);
  clientSettings.cleanSession = true;
  clientSettings.protocolVersion = 0;  // 3.1.1, with one fall-back to 3.1
  clientSettings.keepAlive = std::chrono::seconds(30);
  clientSettings.pingTimeout = std::chrono::seconds(10);
  clientSettings.connectTimeout = std::chrono::seconds(30);
  clientSettings.dialTimeout = std::chrono::seconds(30);
  clientSettings.autoReconnect = true;
  clientSettings.maxReconnectInterval = std::chrono::minutes(10);
  clientSettings.connectRetry = false;
  clientSettings.defaultHandler = messageHandler;
  clientSettings.onConnect = connectHandler;
  clientSettings.onConnectionLost = connectionLostHandler;

  writeLine("Connecting to broker ...\n");

  // Owned for the whole run and never released: its threads are cut off when the process ends.
  // Static, so the client stays reachable (not a leak) while exit runs.
  static auto* client = new mqtt::Client(clientSettings);

  mqtt::Token token = client->connect();
  token.wait();
  if (auto err = token.error()) fail("Error connecting to broker: ", *err);

  token = client->subscribe(std::string(kTopic), 1);
  token.wait();
  if (auto err = token.error()) fail("Subscribe error: ", *err);

  token = client->publish(std::string(kTopic), 0, false, kGreeting);
  token.wait();

  std::this_thread::sleep_for(kListeningTime);

  client->disconnect(kQuiesce);
  writeLine("Disconnected\n");
  return 0;
}
