// The SOCKS5 client against a scripted fake proxy on 127.0.0.1: the exact bytes it sends, the
// text of every refusal and malformed reply, and the deadline that bounds a silent proxy.
#include "socks5.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// In milliseconds, and well above the 300 ms deadlines and the 2 s limit the tests put on the
// client, so a stalled exchange ends on the client's side first.
constexpr int kWaitMs = 5000;  // bounds every wait of the fake proxy

// Takes ints so that values such as 0xff need no cast at the call. Appending byte by byte keeps
// zero bytes, which a string built from a plain literal would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// One exchange of the script: what the client must send next, and the answer to it.
struct Step {
  // Its length tells the proxy how many bytes to read before it answers; the content is not
  // compared here but by the test, against what finish() gives.
  std::string expect;
  // Empty means no answer: the proxy goes straight on, which is how a silent proxy is scripted.
  std::string reply;
};

// A SOCKS5 proxy for one connection that follows a script and records what the client sent.
// After the script it either closes at once or holds the stream open until the client closes.
class FakeProxy {
 public:
  FakeProxy(std::vector<Step> script, bool closeAtEnd)
      : script_(std::move(script)), closeAtEnd_(closeAtEnd) {
    // Started in the body, not in the initializer list, so that all members exist before run()
    // uses them, received_ included, though it is declared after thread_.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeProxy() {
    // Needed when a failed ASSERT leaves the test before finish(): destroying a std::thread that
    // is still joinable terminates the process.
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }

  // Waits for the script to end (bounded by the proxy's own waits) and gives the bytes the
  // client sent.
  std::string finish() {
    // The join also orders the proxy thread's writes to received_ before the read below, so no
    // mutex is needed. Close the client's stream first: a proxy that holds the connection open
    // otherwise waits out kWaitMs.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Also true once the peer has closed, since poll reports that as an event too; the read that
  // follows then gives 0. A timeout or a poll error gives false.
  static bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) == 1;
  }

  void run() {
    // accept() alone would block for good if the test never connected, and the join with it.
    if (!waitReadable(listener_.fd())) return;
    int fd = ::accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) return;
    for (const Step& step : script_) {
      size_t got = 0;
      while (got < step.expect.size()) {
        char buf[512];
        if (!waitReadable(fd)) break;
        // Capped at what this step still lacks, so bytes the client sends early stay in the socket
        // for the next step.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, step.expect.size() - got));
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
      }
      // A client that stopped early ends the script, but the connection is still held or closed as
      // closeAtEnd_ says.
      if (got < step.expect.size()) break;
      if (!step.reply.empty() && ::write(fd, step.reply.data(), step.reply.size()) < 0) break;
    }
    // Holding the stream open proves that the client's verdict comes from the bytes it got and not
    // from an end of stream. The loop ends when the client closes or stays quiet for kWaitMs.
    if (!closeAtEnd_) {
      char buf[512];
      while (waitReadable(fd) && ::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
  }

  const std::vector<Step> script_;
  const bool closeAtEnd_;
  test::LoopbackSocket listener_{test::LoopbackSocket::Mode::kListening, 1};
  std::thread thread_;
  std::string received_;  // written by the proxy thread, read after join
};

// '*' stands for any run of bytes; everything else must match exactly.
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  std::string_view head = pattern.substr(0, star);
  if (text.substr(0, head.size()) != head) return false;
  // The bound includes text.size(), so a star may stand for nothing and a star at the end can take
  // the whole remainder.
  for (size_t i = head.size(); i <= text.size(); ++i) {
    if (globMatch(pattern.substr(star + 1), text.substr(i))) return true;
  }
  return false;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // Searching resumes behind the inserted text, so a `to` that contains `from` cannot loop. `from`
  // must not be empty: it would be found again at every position.
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

const std::string kGreetingNone = bytes({5, 1, 0});
const std::string kGreetingBoth = bytes({5, 2, 0, 2});
// Each field follows its length: 4 for "user", 6 for "secret".
const std::string kAuthUserSecret =
    bytes({1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'});
// The port is big-endian: 0x07 * 256 + 0x5b = 1792 + 91 = 1883.
const std::string kConnectLocal1883 = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x07, 0x5b});
const std::string kReplyOk = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0xc3, 0x50});
const Socks5Credentials kUserSecret{"user", "secret"};
// {proxy} is filled in for each row, because the address is known only once that row's FakeProxy
// exists.
const std::string kFail = "socks connect tcp {proxy}->127.0.0.1:1883: ";

// A full ten-byte reply, though the client reads only the first five before the code in the second
// byte decides.
std::string refusedReply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

struct Row {
  const char* name;
  std::string host;
  std::optional<Socks5Credentials> auth;
  std::vector<Step> script;  // its `expect`s are all the client may send
  // True where a reply is cut short: with the stream left open, the client would run into its
  // deadline and report a timeout instead.
  bool closeAtEnd;
  std::string want;  // "" for success, else the error text; {proxy} and '*' as placeholders
};

TEST(Socks5, ExchangesWithFakeProxy) {
  std::string v6Connect = bytes({5, 1, 0, 4});
  // ::1 is fifteen zero bytes and a one, followed by port 1883.
  v6Connect += std::string(15, '\0') + bytes({1, 0x07, 0x5b});
  std::string v6Reply = bytes({5, 0, 0, 4});
  v6Reply += std::string(16, '\x01') + bytes({0, 80});
  std::string domainConnect = bytes({5, 1, 0, 3, 14}) + "broker.example" + bytes({0x07, 0x5b});
  std::string domainReply = bytes({5, 0, 0, 3, 5}) + "proxy" + bytes({0, 80});

  // The scripts also pin when a check happens. Oversized credentials still cost a greeting, as
  // they are encoded only after the proxy picks the password method; an oversized host is refused
  // before any write, so its script is empty.
  std::vector<Row> rows = {
      {"no auth, IPv4 target",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({5, 0})}, {kConnectLocal1883, kReplyOk}},
       false,
       ""},
      {"user and password",
       "127.0.0.1",
       kUserSecret,
       {{kGreetingBoth, bytes({5, 2})},
        {kAuthUserSecret, bytes({1, 0})},
        {kConnectLocal1883, kReplyOk}},
       false,
       ""},
      {"credentials offered, proxy wants none",
       "127.0.0.1",
       kUserSecret,
       {{kGreetingBoth, bytes({5, 0})}, {kConnectLocal1883, kReplyOk}},
       false,
       ""},
      {"user without password",
       "127.0.0.1",
       Socks5Credentials{"u", ""},
       {{kGreetingBoth, bytes({5, 2})},
        {bytes({1, 1, 'u', 0}), bytes({1, 0})},
        {kConnectLocal1883, kReplyOk}},
       false,
       ""},
      {"IPv6 target, IPv6 bound address",
       "::1",
       std::nullopt,
       {{kGreetingNone, bytes({5, 0})}, {v6Connect, v6Reply}},
       false,
       ""},
      {"host name target, domain bound address",
       "broker.example",
       std::nullopt,
       {{kGreetingNone, bytes({5, 0})}, {domainConnect, domainReply}},
       false,
       ""},
      {"method reply with wrong version",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({4, 0})}},
       false,
       kFail + "method selection: unexpected version 0x04"},
      {"no acceptable methods",
       "127.0.0.1",
       kUserSecret,
       {{kGreetingBoth, bytes({5, 0xff})}},
       false,
       kFail + "method selection: no acceptable methods"},
      {"password method chosen though not offered",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({5, 2})}},
       false,
       kFail + "method selection: proxy chose method 0x02, which was not offered"},
      {"method reply cut short",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({5})}},
       true,
       kFail + "method selection: connection closed by the proxy"},
      {"wrong password",
       "127.0.0.1",
       kUserSecret,
       {{kGreetingBoth, bytes({5, 2})}, {kAuthUserSecret, bytes({1, 1})}},
       false,
       kFail + "authentication: user name or password rejected (status 0x01)"},
      {"auth reply with wrong version",
       "127.0.0.1",
       kUserSecret,
       {{kGreetingBoth, bytes({5, 2})}, {kAuthUserSecret, bytes({5, 0})}},
       false,
       kFail + "authentication: unexpected version 0x05"},
      {"user name too long for its length byte",
       "127.0.0.1",
       Socks5Credentials{std::string(256, 'u'), "secret"},
       {{kGreetingBoth, bytes({5, 2})}},
       false,
       kFail + "authentication: user name must be 1 to 255 bytes"},
      {"password too long for its length byte",
       "127.0.0.1",
       Socks5Credentials{"user", std::string(256, 's')},
       {{kGreetingBoth, bytes({5, 2})}},
       false,
       kFail + "authentication: password longer than 255 bytes"},
      {"host name too long, nothing sent",
       std::string(256, 'h'),
       std::nullopt,
       {},
       false,
       "socks connect tcp {proxy}->" + std::string(256, 'h') +
           ":1883: connect: host name must be 1 to 255 bytes"},
      {"connect reply with wrong version",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({5, 0})}, {kConnectLocal1883, bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}},
       false,
       kFail + "connect reply: unexpected version 0x04"},
      {"reserved byte set",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({5, 0})}, {kConnectLocal1883, bytes({5, 0, 1, 1, 0, 0, 0, 0, 0, 0})}},
       false,
       kFail + "connect reply: reserved byte is 0x01, not 0x00"},
      {"unknown address type",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({5, 0})}, {kConnectLocal1883, bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0})}},
       false,
       kFail + "connect reply: unknown address type 0x02"},
      {"bound address cut short",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({5, 0})}, {kConnectLocal1883, bytes({5, 0, 0, 1, 127, 0})}},
       true,
       kFail + "connect reply: connection closed by the proxy"},
      {"refusal of two bytes, then close",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, bytes({5, 0})}, {kConnectLocal1883, bytes({5, 5})}},
       true,
       kFail + "connection refused"},
      {"silent after the greeting",
       "127.0.0.1",
       std::nullopt,
       {{kGreetingNone, ""}},
       false,
       kFail + "read tcp 127.0.0.1:*->{proxy}: i/o timeout"},
  };
  // 9 is the first code past the table of eight meanings and 0xff the highest a byte can hold;
  // both must fall back to the hex text.
  const std::vector<std::pair<int, std::string>> refusals = {
      {1, "general SOCKS server failure"}, {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},          {4, "host unreachable"},
      {5, "connection refused"},           {6, "TTL expired"},
      {7, "command not supported"},        {8, "address type not supported"},
      {9, "unknown reply code 0x09"},      {0xff, "unknown reply code 0xff"},
  };
  for (const auto& [code, meaning] : refusals) {
    rows.push_back({"refusal",
                    "127.0.0.1",
                    kUserSecret,
                    {{kGreetingBoth, bytes({5, 2})},
                     {kAuthUserSecret, bytes({1, 0})},
                     {kConnectLocal1883, refusedReply(code)}},
                    false,
                    kFail + meaning});
  }

  for (const Row& row : rows) {
    // The refusal rows share one name, so the wanted text is what tells them apart.
    SCOPED_TRACE(row.name + std::string(" / ") + row.want);
    FakeProxy proxy(row.script, row.closeAtEnd);
    auto stream = dialTcp("127.0.0.1", proxy.port(), 2s);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    // Taken after the dial, so that the deadlines and the elapsed time cover the exchange alone.
    auto start = Clock::now();
    (*stream)->setReadDeadline(start + 300ms);
    (*stream)->setWriteDeadline(start + 300ms);

    auto err = socks5Connect(**stream, proxy.address(), row.host, 1883, row.auth);
    // Measured before finish(), whose wait for the proxy thread must not count.
    auto elapsed = Clock::now() - start;
    (*stream)->close();

    std::string sent;
    for (const Step& step : row.script) sent += step.expect;
    EXPECT_EQ(proxy.finish(), sent);
    EXPECT_LT(elapsed, 2s);
    if (row.want.empty()) {
      EXPECT_FALSE(err) << err->text();
      continue;
    }
    ASSERT_TRUE(err);
    std::string want = replaceAll(row.want, "{proxy}", proxy.address());
    EXPECT_TRUE(globMatch(want, err->text())) << err->text() << "\nwanted: " << want;
    // An empty password is skipped because find("") succeeds at position 0 in any text.
    if (row.auth && !row.auth->password.empty()) {
      EXPECT_EQ(err->text().find(row.auth->password), std::string::npos);
    }
  }
}

// The broker's first bytes may arrive with the proxy's reply: they must stay on the stream.
TEST(Socks5, LeavesBytesAfterTheReplyOnTheStream) {
  const std::string connack = bytes({0x20, 2, 0, 0});
  // One reply per address type, of 10, 8 and 22 bytes, as each type reaches its full length by
  // another route.
  for (const std::string& reply : {kReplyOk, bytes({5, 0, 0, 3, 1, 'p', 0, 80}),
                                   bytes({5, 0, 0, 4}) + std::string(18, '\0')}) {
    SCOPED_TRACE(reply.size());
    // Reply and packet go out in one write, so a client that reads too much has the extra bytes at
    // hand to swallow.
    FakeProxy proxy({{kGreetingNone, bytes({5, 0})}, {kConnectLocal1883, reply + connack}}, false);
    auto stream = dialTcp("127.0.0.1", proxy.port(), 2s);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    (*stream)->setReadDeadline(Clock::now() + 2s);
    auto err = socks5Connect(**stream, proxy.address(), "127.0.0.1", 1883, std::nullopt);
    ASSERT_FALSE(err) << err->text();

    std::string rest;
    char buf[16];
    // A stream may deliver the four bytes in pieces.
    while (rest.size() < connack.size()) {
      auto n = (*stream)->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().text();
      ASSERT_GT(*n, 0u);
      rest.append(buf, *n);
    }
    EXPECT_EQ(rest, connack);
    (*stream)->close();
    proxy.finish();
  }
}

// Read step by step, a valid reply never fails early and never asks for more than it has.
TEST(Socks5, ConnectReplyLengthGrowsToTheWholeReply) {
  // The third reply has an empty domain name, the shortest form: 5 + 0 + 2 = 7 bytes.
  const std::vector<std::string> replies = {
      kReplyOk,
      bytes({5, 0, 0, 4}) + std::string(16, '\x02') + bytes({0, 1}),
      bytes({5, 0, 0, 3, 0, 0, 1}),
      bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1}),
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply.size());
    for (size_t n = 0; n < reply.size(); ++n) {
      auto need = socks5ConnectReplyLength(std::string_view(reply).substr(0, n));
      ASSERT_TRUE(need.ok()) << n << ": " << need.error().text();
      // More than n, or the client's read loop would stop on an incomplete reply; at most the full
      // size, or it would take the broker's bytes. For the "abc" reply the answer is 5 up to n =
      // 4, then 5 + 3 + 2 = 10.
      EXPECT_GT(*need, n);
      EXPECT_LE(*need, reply.size());
      EXPECT_FALSE(parseSocks5ConnectReply(std::string_view(reply).substr(0, n)).ok());
    }
    auto need = socks5ConnectReplyLength(reply);
    ASSERT_TRUE(need.ok());
    EXPECT_EQ(*need, reply.size());
    EXPECT_TRUE(parseSocks5ConnectReply(reply).ok());
    // A surplus byte is refused as well: the length must match exactly.
    EXPECT_FALSE(parseSocks5ConnectReply(reply + "x").ok());
  }
  // Checks the text form: zero groups shortened to "::", brackets around the IPv6 host, and the
  // port read high byte first.
  auto bound = parseSocks5ConnectReply(
      bytes({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x07, 0x5b}));
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(*bound, "[2001:db8::1]:1883");
}

}  // namespace
}  // namespace mqtt
