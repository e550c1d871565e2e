// The smoke test: connect to the broker, subscribe to "test/topic", publish a greeting on it,
// print what comes back for five seconds, disconnect. Every line goes to standard output in
// one write; a failed connect or subscribe ends the run at once with status 1.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "client.h"
#include "output.h"
#include "password_file.h"

namespace {

// The broker and the identifier are chosen when building, and their defaults live in the build
// alone.
#ifndef MQTT_BROKER_URL
#error "MQTT_BROKER_URL, the broker's URL as a string literal, comes from the build"
#endif
#ifndef MQTT_CLIENT_ID
#error "MQTT_CLIENT_ID, the client identifier as a string literal, comes from the build"
#endif

// Chosen when building too, only when wanted; left out, none is sent or read. The password
// is never among them: it is read when the program runs (password_file.h).
#ifndef MQTT_USERNAME
#define MQTT_USERNAME ""
#endif
#ifndef MQTT_CA_FILE
#define MQTT_CA_FILE ""
#endif
#ifndef MQTT_CERT_FILE
#define MQTT_CERT_FILE ""
#endif
#ifndef MQTT_KEY_FILE
#define MQTT_KEY_FILE ""
#endif

constexpr std::string_view kBrokerUrl = MQTT_BROKER_URL;
constexpr std::string_view kUsername = MQTT_USERNAME;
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
// The status of a run whose output failed (EX_IOERR of sysexits.h): its lines are lost, and
// the status is all it has left to say so with.
constexpr int kOutputFailed = 74;
constexpr auto kQuiesce = std::chrono::milliseconds(250);

// The parts of one line, end to end, each left where it is: a payload stays in the client's
// buffer, which holds a message's bytes once however large it is.
struct Line {
  std::array<std::string_view, 5> parts;
  size_t count = 0;
  // One part more than the array holds is a fault of this file, never of a run: stopped in
  // every build rather than written past the array.
  void append(std::string_view part) {
    if (count == parts.size()) std::abort();
    parts[count++] = part;
  }
};

constexpr std::string_view kEndOfLine = "\n";

// Whether standard output takes another line after this one. The last line of the run keeps
// it, so that no line a handler starts meanwhile is cut off when the process ends.
enum class Then { kGoOn, kEnd };

// Standard output is unbuffered here: each line goes to it whole, in one gathered write
// operation, after any line in progress (output.h says how, and why the serialising belongs to
// standard output). A line that cannot be written ends the run at once, on whichever thread
// wrote it: a check whose report is lost has failed, and ending here, inside the message
// handler, also keeps the lost line's message from being acknowledged. Nothing can be
// reported; the status says it.
void writeParts(std::span<const std::string_view> parts, Then then) {
  const bool written = then == Then::kEnd ? output::standardOutput.writeLast(parts)
                                          : output::standardOutput.write(parts);
  if (!written) std::_Exit(kOutputFailed);
}

void writeLine(const Line& line, Then then = Then::kGoOn) {
  writeParts(std::span(line.parts.data(), line.count), then);
}

void writeLine(std::string_view text, Then then = Then::kGoOn) {
  writeParts(std::span(&text, 1), then);
}

// The parts of a line joined in a buffer with room for them all.
struct LineBuilder {
  char* at;
  void append(std::string_view part) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
};

// A message's line, part by part, into a Line or a LineBuilder.
template <class Out>
void formatMessage(const mqtt::Message& message, Out& out) {
  out.append("Received message: ");
  out.append(message.payload);
  out.append(" from topic: ");
  out.append(message.topic);
  out.append(kEndOfLine);
}

void messageHandler(mqtt::Client&, const mqtt::Message& message) {
  // Payload and topic are arguments, never part of a format: a '%' in them is just a byte.
  // A short line is joined on the stack, which costs a flood less than a gathered write; a
  // longer one is written from where its parts are, the payload from the client's buffer.
  char joined[512];
  if (message.payload.size() + message.topic.size() + 64 <= sizeof joined) {
    LineBuilder out{joined};
    formatMessage(message, out);
    writeLine(std::string_view(joined, static_cast<size_t>(out.at - joined)));
    return;
  }
  Line line;
  formatMessage(message, line);
  writeLine(line);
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
  Line line;
  line.append(prefix);
  line.append(error.text());
  line.append(kEndOfLine);
  writeLine(line, Then::kEnd);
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

  // Every value is a constant of the program, the password aside. Left at the client's
  // defaults: no Will, an in-memory message store, no connect retry, no write timeout.
  mqtt::ClientSettings clientSettings;
  if (auto err = clientSettings.addBroker(kBrokerUrl)) fail("Error connecting to broker: ", *err);
  clientSettings.clientId = std::string(kClientId);
  clientSettings.username = std::string(kUsername);
  // Paths, read by a TLS connection when it is made; only an ssl:// broker has one.
  clientSettings.tls.caFile = MQTT_CA_FILE;
  clientSettings.tls.certFile = MQTT_CERT_FILE;
  clientSettings.tls.keyFile = MQTT_KEY_FILE;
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

  // A password travels only behind a user name, so a build without one reads none. A source
  // that is named and cannot be read ends the run before any connection is tried: connecting
  // without the password would only be refused, and for a reason that hides the cause.
  if (!clientSettings.username.empty()) {
    auto password = credentials::readPassword(std::getenv);
    if (!password) fail("Error connecting to broker: ", password.error());
    clientSettings.password = std::move(*password);
  }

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
  writeLine("Disconnected\n", Then::kEnd);
  return 0;
}
