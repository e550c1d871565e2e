// The integration tests' shared rig.
#include "rig.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace mqtt::test {

using namespace std::chrono_literals;

// Turns the client's handler calls into a timed log of text lines that tests wait on and query by
// prefix, and creates, connects and destroys the client under bounded waits. The handlers that
// Recorder::attach installs write through add(), which appends under the mutex and then wakes the
// waiters; the queries take the same mutex and return copies. Rig makes its client on first use,
// from settings whose handlers already point at its recorder.
std::chrono::milliseconds ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

void Recorder::attach(ClientSettings& s) {
  s.onConnect = [this](Client&) { add("connect"); };
  s.onConnectionLost = [this](Client&, const Error& reason) { add("lost: " + reason.text()); };
  s.defaultHandler = [this](Client&, const Message& m) {
    // A lone handler raises the counter from 0 to 1; one that starts while another runs gets 2 and
    // sets the flag. The lock ends with this block because add() takes the same non-recursive
    // mutex.
    if (++inHandler_ != 1) {
      std::lock_guard lock(mu_);
      overlapped_ = true;
    }
    add("message: " + std::string(m.payload));
    // Runs without mu_ held, so a hook that blocks leaves the waits and queries usable.
    if (messageHook) messageHook(m);
    Delivered d{
        std::string(m.topic), std::string(m.payload), m.qos, m.duplicate, m.retained, m.packetId,
        Clock::now()};
    --inHandler_;
    // Built in its own statement because the next one moves d, payload included.
    std::string line = "returned: " + d.payload;
    add(std::move(line), std::move(d));
  };
}

void Recorder::add(std::string what, std::optional<Delivered> delivered) {
  {
    // One lock covers both appends, so whoever sees a "returned: " line also finds its record in
    // delivered().
    std::lock_guard lock(mu_);
    log_.push_back({std::move(what), Clock::now()});
    if (delivered) delivered_.push_back(std::move(*delivered));
  }
  cv_.notify_all();
}

size_t Recorder::countLocked(const std::string& prefix) const {
  // Needs mu_ held by the caller. rfind with position 0 can match only at the start of the line.
  return static_cast<size_t>(std::count_if(
      log_.begin(), log_.end(), [&](const Entry& e) { return e.what.rfind(prefix, 0) == 0; }));
}

std::optional<Recorder::Entry> Recorder::waitFor(const std::string& prefix, Clock::duration t) {
  std::unique_lock lock(mu_);
  std::optional<Entry> found;
  // The predicate is tested before sleeping and scans from the first entry, so a line logged
  // earlier satisfies the wait at once, and repeated calls give the same entry.
  cv_.wait_for(lock, t, [&] {
    auto it = std::find_if(log_.begin(), log_.end(),
                           [&](const Entry& e) { return e.what.rfind(prefix, 0) == 0; });
    if (it != log_.end()) found = *it;
    return found.has_value();
  });
  return found;
}

bool Recorder::waitCount(const std::string& prefix, size_t n, Clock::duration t) {
  std::unique_lock lock(mu_);
  // Counts the whole log, not just lines added since the call: after one reconnection, the second
  // "connect" satisfies n = 2.
  return cv_.wait_for(lock, t, [&] { return countLocked(prefix) >= n; });
}

bool Recorder::waitConnects(int n, Clock::duration t) {
  return waitCount("connect", static_cast<size_t>(n), t);
}
bool Recorder::waitLosses(size_t n, Clock::duration t) { return waitCount("lost: ", n, t); }
bool Recorder::waitDelivered(size_t n, Clock::duration t) { return waitCount("returned: ", n, t); }

size_t Recorder::count(const std::string& prefix) {
  std::lock_guard lock(mu_);
  return countLocked(prefix);
}

int Recorder::connects() { return static_cast<int>(count("connect")); }

std::vector<std::string> Recorder::losses() {
  const std::string prefix = "lost: ";
  std::vector<std::string> out;
  for (const Entry& e : log()) {
    if (e.what.rfind(prefix, 0) == 0) out.push_back(e.what.substr(prefix.size()));
  }
  return out;
}

std::vector<Clock::time_point> Recorder::lossTimes() {
  std::vector<Clock::time_point> out;
  for (const Entry& e : log()) {
    if (e.what.rfind("lost: ", 0) == 0) out.push_back(e.at);
  }
  return out;
}

std::vector<Recorder::Delivered> Recorder::delivered() {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::vector<Recorder::Entry> Recorder::log() {
  std::lock_guard lock(mu_);
  return log_;
}

std::string Recorder::dump() {
  std::string out;
  for (const Entry& e : log()) out += e.what + "\n";
  return out;
}

bool Recorder::overlapped() {
  std::lock_guard lock(mu_);
  return overlapped_;
}

ClientSettings fastSettings(uint16_t port, Recorder& recorder) {
  ClientSettings s;
  s.brokers.push_back({"127.0.0.1", port});
  s.clientId = kClientId;
  s.keepAlive = 30s;
  s.connectTimeout = 300ms;
  s.dialTimeout = 300ms;
  s.pingTimeout = kFastPingTimeout;
  s.keepAliveCheckInterval = kCheckInterval;
  s.initialReconnectDelay = 50ms;
  s.lossRepeatWindow = 100ms;
  s.maxReconnectInterval = 400ms;
  recorder.attach(s);
  return s;
}

void useSlowReconnect(ClientSettings& s) {
  s.initialReconnectDelay = 3s;
  // Raised as well, since the 400 ms cap from fastSettings is below the new 3 s first delay.
  s.maxReconnectInterval = 10s;
}

void useFastKeepAlive(ClientSettings& s) {
  s.keepAlive = kFastKeepAlive;
  s.pingTimeout = kFastPingTimeout;
  s.keepAliveCheckInterval = kCheckInterval;
}

bool destroyWithin(std::unique_ptr<Client>& client, Clock::duration limit,
                   const std::function<void()>& whileDestroying) {
  Gate done;
  Client* raw = client.release();
  // Captures by value because a detached thread can outlive this call's frame.
  std::thread t([raw, done] {
    delete raw;
    done.open();
  });
  if (whileDestroying) whileDestroying();
  // The limit starts counting only once whileDestroying has returned.
  if (done.waitFor(limit)) {
    t.join();
    return true;
  }
  t.detach();
  return false;
}

Client& Rig::client() {
  if (!client_) client_ = std::make_unique<Client>(settings);
  return *client_;
}

std::unique_ptr<Client>& Rig::owned() {
  // Called for its side effect: it fills client_ if empty, so the caller never receives a null
  // pointer.
  client();
  return client_;
}

::testing::AssertionResult Rig::connect() {
  Token token = client().connect();
  if (!token.waitFor(kWait)) {
    return ::testing::AssertionFailure() << "connect did not complete\n" << broker.describe();
  }
  if (auto err = token.error()) {
    return ::testing::AssertionFailure() << "connect failed: " << err->text() << "\n"
                                         << broker.describe();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mqtt::test
