// The TLS transport against a TLS server of the test's own on loopback, with certificates made
// when the test runs (no key is kept anywhere): what each failed handshake says, and a live
// session read and written from two threads at once, as a connection does.
#include "tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// A key and a certificate, kept in memory for the server and written to PEM files for the
// client.
struct Credential {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string certFile, keyFile;
  ~Credential() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` valid from `from` to `to` seconds from now, signed by `issuer` (none:
// by itself, as a CA), naming `names` ("DNS:localhost,IP:127.0.0.1") when given.
std::unique_ptr<Credential> makeCredential(const std::filesystem::path& dir, const std::string& cn,
                                           const Credential* issuer, const char* names,
                                           long from = -3600, long to = 86400) {
  static std::atomic<long> serial{1};
  auto c = std::make_unique<Credential>();
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  X509_set_version(c->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c->cert), from);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), to);
  X509_set_pubkey(c->cert, c->key);
  X509_NAME* name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert : c->cert;
  X509_set_issuer_name(c->cert, X509_get_subject_name(signer));
  addExtension(c->cert, signer, NID_basic_constraints, issuer ? "CA:FALSE" : "critical,CA:TRUE");
  if (!issuer) addExtension(c->cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (names) addExtension(c->cert, signer, NID_subject_alt_name, names);
  X509_sign(c->cert, issuer ? issuer->key : c->key, EVP_sha256());

  c->certFile = (dir / (cn + ".crt")).string();
  c->keyFile = (dir / (cn + ".key")).string();
  FILE* f = std::fopen(c->certFile.c_str(), "w");
  PEM_write_X509(f, c->cert);
  std::fclose(f);
  f = std::fopen(c->keyFile.c_str(), "w");
  PEM_write_PrivateKey(f, c->key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return c;
}

// What the server does with the one connection it takes.
enum class Serve { kTlsEcho, kSilent, kPlainAnswer, kCloseAtOnce };

// A server on 127.0.0.1 for one connection, on a thread of its own, stopped and joined by its
// destructor.
class Server {
 public:
  Server(Serve how, const Credential* identity, const Credential* clientCa = nullptr)
      : how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(a.sin_port);
    if (identity) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, identity->cert);
      SSL_CTX_use_PrivateKey(ctx_, identity->key);
      if (clientCa) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), clientCa->cert);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~Server() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (const int conn = conn_.load(); conn >= 0) ::shutdown(conn, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (conn_ >= 0) ::close(conn_);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }

 private:
  void serve() {
    // OpenSSL writes the socket with write(2): a client gone must give EPIPE here, not a
    // SIGPIPE that ends the test. Blocked on this thread only, where write(2) raises it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    conn_ = conn;
    switch (how_) {
      case Serve::kSilent:
        // Reads what comes and never answers, until the test ends.
        for (char buf[4096]; !done_ && ::recv(conn, buf, sizeof buf, 0) > 0;) {
        }
        return;
      case Serve::kPlainAnswer:
      case Serve::kCloseAtOnce: {
        // The client's hello is read first, so that the close is an orderly one, never a reset.
        char buf[4096];
        (void)::recv(conn, buf, sizeof buf, 0);
        if (how_ == Serve::kPlainAnswer) {
          // Two CONNACKs, more than a record's header.
          const char connacks[] = {0x20, 0x02, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00};
          (void)::send(conn, connacks, sizeof connacks, MSG_NOSIGNAL);
        }
        ::shutdown(conn, SHUT_WR);
        return;
      }
      case Serve::kTlsEcho:
        break;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      char buf[16384];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (SSL_write(ssl, buf, n) != n) break;
      }
    }
    SSL_free(ssl);
  }

  const Serve how_;
  int fd_ = -1;
  std::atomic<int> conn_{-1};  // the connection taken, shut down by the destructor at once
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mqtt-tls-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ca_ = makeCredential(dir_, "test-ca", nullptr, nullptr);
    otherCa_ = makeCredential(dir_, "other-ca", nullptr, nullptr);
    server_ = makeCredential(dir_, "broker", ca_.get(), "DNS:broker.test,IP:127.0.0.1");
    nameOnly_ = makeCredential(dir_, "named", ca_.get(), "DNS:broker.test");
    expired_ = makeCredential(dir_, "expired", ca_.get(), "DNS:broker.test,IP:127.0.0.1",
                              -7 * 86400, -86400);
    client_ = makeCredential(dir_, "client", ca_.get(), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Dials the server and runs the handshake, within `limit`, as `host`.
  static Result<std::unique_ptr<Transport>> connect(const Server& server, const std::string& host,
                                                    const TlsConfig& config,
                                                    Clock::duration limit = 5s) {
    auto tcp = dialTcp("127.0.0.1", server.port(), 5s);
    if (!tcp.ok()) return tcp.error();
    (*tcp)->setReadDeadline(Clock::now() + limit);
    (*tcp)->setWriteDeadline(Clock::now() + limit);
    return startTls(std::move(*tcp), host, server.port(), config);
  }

  TlsConfig trusting(const Credential& ca) const { return TlsConfig{ca.certFile, "", ""}; }

  std::filesystem::path dir_;
  std::unique_ptr<Credential> ca_, otherCa_, server_, nameOnly_, expired_, client_;
};

// Each failure of a handshake, as the operator reads it, and how long it may take.
TEST_F(Tls, FailedHandshakesSayWhatFailed) {
  struct Row {
    const char* name;
    Serve how;
    const Credential* identity;
    std::string host;
    TlsConfig config;
    std::string says;
  };
  const std::string missing = (dir_ / "missing.crt").string();
  const Row rows[] = {
      {"issuer not trusted", Serve::kTlsEcho, server_.get(), "127.0.0.1", trusting(*otherCa_),
       "tls: the broker's certificate is signed by an untrusted issuer (unable to get local "
       "issuer certificate): give the CA that signed it as CA_FILE, or add it to the system's "
       "trust store"},
      {"a name the certificate lacks", Serve::kTlsEcho, server_.get(), "other.test",
       trusting(*ca_),
       "tls: the broker's certificate does not name other.test (name mismatch): connect by a "
       "name the certificate carries"},
      {"an address the certificate lacks", Serve::kTlsEcho, nameOnly_.get(), "127.0.0.1",
       trusting(*ca_),
       "tls: the broker's certificate does not name 127.0.0.1 (name mismatch): connect by a "
       "name the certificate carries"},
      {"expired", Serve::kTlsEcho, expired_.get(), "127.0.0.1", trusting(*ca_),
       "tls: the broker's certificate has expired: the broker needs a new one"},
      {"no TLS on the port", Serve::kPlainAnswer, nullptr, "127.0.0.1", trusting(*ca_),
       "tls: the broker does not speak TLS on this port (its answer is no TLS record)"},
      {"closed at once", Serve::kCloseAtOnce, nullptr, "127.0.0.1", trusting(*ca_),
       "tls: the broker closed the connection during the TLS handshake: does it speak TLS on "
       "this port?"},
      {"CA file missing", Serve::kSilent, nullptr, "127.0.0.1", TlsConfig{missing, "", ""},
       "tls: cannot read the CA file " + missing + ": no such file or directory"},
      {"client key without its certificate", Serve::kSilent, nullptr, "127.0.0.1",
       TlsConfig{ca_->certFile, "", client_->keyFile},
       "tls: a client key (" + client_->keyFile + ") needs its certificate"},
      {"client key of another certificate", Serve::kSilent, nullptr, "127.0.0.1",
       TlsConfig{ca_->certFile, client_->certFile, server_->keyFile},
       "tls: the client key " + server_->keyFile + " does not belong to the certificate " +
           client_->certFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server server(row.how, row.identity);
    auto got = connect(server, row.host, row.config);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), row.says);
  }
}

// A server that takes the connection and never answers: the handshake ends at the stream's
// deadline, with the stream's own text.
TEST_F(Tls, UnansweredHandshakeEndsAtTheDeadline) {
  Server server(Serve::kSilent, nullptr);
  const auto start = Clock::now();
  auto got = connect(server, "127.0.0.1", trusting(*ca_), 300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.ok());
  const std::string text = got.error().text();
  EXPECT_EQ(text.rfind("tls: the broker did not answer the TLS handshake in time (read tcp "
                       "127.0.0.1:",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("i/o timeout)"), std::string::npos) << text;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 20s) << "bounded by the deadline, not by the server";
}

// A broker that wants a client certificate: without one, TLS 1.3 lets the client finish its
// side of the handshake, and the broker's alert is the first read's failure; with one, the
// session works.
TEST_F(Tls, ClientCertificateRequired) {
  {
    Server server(Serve::kTlsEcho, server_.get(), ca_.get());
    auto got = connect(server, "127.0.0.1", trusting(*ca_));
    std::string failure;
    if (!got.ok()) {
      failure = got.error().text();
    } else if (auto err = (*got)->write("ping")) {
      failure = err->text();
    } else {
      char buf[16];
      auto r = (*got)->read(buf, sizeof buf);
      if (!r.ok()) failure = r.error().text();
    }
    EXPECT_NE(failure.find("the broker ended the handshake with the alert \"certificate "
                           "required\": it wants a client certificate (CERT_FILE and KEY_FILE)"),
              std::string::npos)
        << failure;
  }
  {
    Server server(Serve::kTlsEcho, server_.get(), ca_.get());
    auto got = connect(server, "broker.test",
                       TlsConfig{ca_->certFile, client_->certFile, client_->keyFile});
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_FALSE((*got)->write("ping"));
    char buf[16];
    auto r = (*got)->read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(std::string(buf, *r), "ping");
  }
}

bool waitFor(int fd, Transport::Wait wait) {
  pollfd p{fd, static_cast<short>(wait), 0};
  return ::poll(&p, 1, 10000) > 0;
}

// The calls that never wait, as a connection makes them: a reader and a writer on two threads
// at once, each going on until told what to wait for. Bytes the session already holds are read
// without a poll, which would never announce them; everything written comes back in order.
TEST_F(Tls, ReaderAndWriterAtOnceOnTwoThreads) {
  Server server(Serve::kTlsEcho, server_.get());
  auto got = connect(server, "127.0.0.1", trusting(*ca_));
  ASSERT_TRUE(got.ok()) << got.error().text();
  Transport& t = **got;
  t.setReadDeadline(std::nullopt);
  t.setWriteDeadline(std::nullopt);

  std::string sent;
  for (int i = 0; sent.size() < (4u << 20); ++i) sent += std::to_string(i) + ',';
  std::atomic<bool> writeFailed{false};
  std::thread writer([&] {
    std::string_view rest = sent;
    for (int spins = 0; !rest.empty() && spins < 1000000; ++spins) {
      Transport::Progress p = t.writeNow(rest.substr(0, 100000));
      if (p.error) {
        writeFailed = true;
        return;
      }
      rest.remove_prefix(p.bytes);
      if (p.wait != Transport::Wait::kNone && !waitFor(t.descriptor(), p.wait)) break;
    }
    if (!rest.empty()) writeFailed = true;
  });

  std::string back;
  bool heldBytesRead = false;
  // Small reads, so that the session keeps most of each record for the next one.
  char buf[1000];
  for (int spins = 0; back.size() < sent.size() && spins < 1000000; ++spins) {
    Transport::Progress p = t.readNow(buf, sizeof buf);
    ASSERT_FALSE(p.error) << p.error->text();
    ASSERT_TRUE(p.bytes > 0 || p.wait != Transport::Wait::kNone) << "an end of stream";
    back.append(buf, p.bytes);
    if (p.bytes == sizeof buf && p.wait == Transport::Wait::kNone) heldBytesRead = true;
    if (p.wait != Transport::Wait::kNone) {
      ASSERT_TRUE(waitFor(t.descriptor(), p.wait));
    }
  }
  writer.join();
  EXPECT_FALSE(writeFailed.load());
  EXPECT_TRUE(heldBytesRead);
  EXPECT_TRUE(back == sent) << back.size() << " bytes of " << sent.size();

  t.close();
  Transport::Progress p = t.readNow(buf, sizeof buf);
  ASSERT_TRUE(p.error);
  EXPECT_NE(p.error->text().find("use of closed network connection"), std::string::npos)
      << p.error->text();
}

}  // namespace
}  // namespace mqtt
