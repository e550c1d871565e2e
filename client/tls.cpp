// The TLS transport on OpenSSL. OpenSSL reads and writes the stream under it through a BIO of
// our own, so that the stream's failures keep the TCP layer's texts ("read tcp ...: i/o
// timeout") and its deadlines bound the handshake. What OpenSSL itself reports is put in words
// here, once, for the handshake and for the live connection alike.
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "mutex.h"

namespace mqtt {
namespace {

// What OpenSSL's calls meet in the stream under them, for the call that made them to read.
struct StreamIo {
  Transport* stream = nullptr;
  bool blocking = false;           // the connection try's read() and write()
  std::optional<Error> failure;    // the stream's own failure, with its text
  bool drained = false;            // the stream's last read took all there was
};

int bioRead(BIO* bio, char* buf, int len) {
  auto* io = static_cast<StreamIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  const auto n = static_cast<size_t>(len);
  if (io->blocking) {
    auto got = io->stream->read(buf, n);
    if (!got.ok()) {
      io->failure = got.error();
      return -1;
    }
    return static_cast<int>(*got);
  }
  Transport::Progress p = io->stream->readNow(buf, n);
  if (p.error) {
    io->failure = std::move(p.error);
    return -1;
  }
  io->drained = p.wait != Transport::Wait::kNone;
  if (p.bytes > 0) return static_cast<int>(p.bytes);
  if (p.wait == Transport::Wait::kNone) return 0;  // the peer's orderly close
  BIO_set_retry_read(bio);
  return -1;
}

int bioWrite(BIO* bio, const char* buf, int len) {
  auto* io = static_cast<StreamIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  const std::string_view bytes(buf, static_cast<size_t>(len));
  if (io->blocking) {
    if (auto err = io->stream->write(bytes)) {
      io->failure = std::move(err);
      return -1;
    }
    return len;
  }
  Transport::Progress p = io->stream->writeNow(bytes);
  if (p.error) {
    io->failure = std::move(p.error);
    return -1;
  }
  if (p.bytes > 0) return static_cast<int>(p.bytes);
  BIO_set_retry_write(bio);
  return -1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // The stream writes at once; OpenSSL only asks for a flush after its records.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once, kept for the process's life.
BIO_METHOD* streamMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mqtt stream");
    if (m != nullptr) {
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// OpenSSL's own text for its latest error on this thread, as a last resort.
std::string openSslText(unsigned long e) {
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? std::string(reason) : "error " + std::to_string(ERR_GET_REASON(e));
}

// The broker's certificate failed its checks.
std::string verifyText(long result, const std::string& host) {
  const std::string detail = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "the broker's certificate is signed by an untrusted issuer (" + detail +
             "): give the CA that signed it as CA_FILE, or add it to the system's trust store";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the broker's certificate does not name " + host +
             " (name mismatch): connect by a name the certificate carries";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the broker's certificate has expired: the broker needs a new one";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the broker's certificate is not valid yet: check the clocks of both hosts";
    default:
      return "the broker's certificate failed verification: " + detail;
  }
}

// An alert the broker sent, with what an operator can do about the common ones.
std::string alertText(int alert, unsigned long e) {
  std::string name = SSL_alert_desc_string_long(alert);
  if (name == "unknown") {
    // Alerts newer than the table (TLS 1.3's) are named only in the error's own text,
    // "tlsv13 alert certificate required".
    name = openSslText(e);
    if (size_t at = name.find("alert "); at != std::string::npos) name.erase(0, at + 6);
  }
  std::string text = "the broker ended the handshake with the alert \"" + lower(name) + "\"";
  switch (alert) {
    case 116:  // certificate_required, TLS 1.3
      return text + ": it wants a client certificate (CERT_FILE and KEY_FILE)";
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_ACCESS_DENIED:
      return text + ": it does not accept the client certificate";
    case SSL_AD_PROTOCOL_VERSION:
      return text + ": it speaks no TLS version from 1.2 up";
    default:
      return text;
  }
}

// What OpenSSL reported for a failed call, in an operator's words.
std::string protocolText(unsigned long e) {
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(e);
    if (reason >= SSL_AD_REASON_OFFSET) return alertText(reason - SSL_AD_REASON_OFFSET, e);
    switch (reason) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_RECORD_LENGTH_MISMATCH:
      case SSL_R_HTTP_REQUEST:
        return "the broker does not speak TLS on this port (its answer is no TLS record)";
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return "the broker speaks no TLS version from 1.2 up";
      default:
        break;
    }
  }
  return "TLS failed: " + openSslText(e);
}

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(),
                                                    tail) == 0;
}

// Why a file named in the configuration cannot be read, or std::nullopt when it can.
std::optional<std::string> unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return reason;
  }
  std::fclose(f);
  return std::nullopt;
}

class TlsTransport final : public Transport {
 public:
  TlsTransport(std::unique_ptr<Transport> stream, SSL_CTX* context, SSL* ssl,
               std::unique_ptr<StreamIo> io, const std::string& peer)
      : stream_(std::move(stream)),
        context_(context),
        prefix_("tls " + peer + ": "),
        io_(std::move(io)),
        ssl_(ssl) {}

  ~TlsTransport() override {
    {
      MutexLock lock(mu_);
      SSL_free(ssl_);  // and the BIO with it
    }
    SSL_CTX_free(context_);
  }

  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    MutexLock lock(mu_);
    io_->blocking = true;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buf, clamp(n));
      if (r > 0) return static_cast<size_t>(r);
      Progress p = stopped(r, false);
      if (p.error) return *std::move(p.error);
      if (p.wait == Wait::kNone) return size_t{0};
    }
  }

  std::optional<Error> write(std::string_view bytes) override {
    MutexLock lock(mu_);
    io_->blocking = true;
    while (!bytes.empty()) {
      ERR_clear_error();
      const int r = SSL_write(ssl_, bytes.data(), clamp(bytes.size()));
      if (r > 0) {
        bytes.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      Progress p = stopped(r, true);
      if (p.error) return p.error;
    }
    return std::nullopt;
  }

  void setReadDeadline(std::optional<Clock::time_point> deadline) override {
    stream_->setReadDeadline(deadline);
  }
  void setWriteDeadline(std::optional<Clock::time_point> deadline) override {
    stream_->setWriteDeadline(deadline);
  }
  // Without a close_notify: close() may come from any thread while another is inside the
  // session, and the stream's end is what the broker acts on, as over TCP.
  void close() override { stream_->close(); }
  int descriptor() const override { return stream_->descriptor(); }

  Progress readNow(char* buf, size_t n) override {
    if (n == 0) return Progress{0, Wait::kReadable, std::nullopt};
    MutexLock lock(mu_);
    io_->blocking = false;
    ERR_clear_error();
    const int r = SSL_read(ssl_, buf, clamp(n));
    if (r <= 0) return stopped(r, false);
    Progress p;
    p.bytes = static_cast<size_t>(r);
    // Bytes the session holds, decrypted or not, wake no poll: only when it holds none and
    // the stream has been read empty is the next read certain to find nothing.
    if (io_->drained && SSL_has_pending(ssl_) == 0) p.wait = Wait::kReadable;
    return p;
  }

  Progress writeNow(std::string_view bytes) override {
    MutexLock lock(mu_);
    io_->blocking = false;
    Progress p;
    while (p.bytes < bytes.size()) {
      ERR_clear_error();
      const int r = SSL_write(ssl_, bytes.data() + p.bytes, clamp(bytes.size() - p.bytes));
      if (r > 0) {
        p.bytes += static_cast<size_t>(r);
        continue;
      }
      Progress stop = stopped(r, true);
      p.wait = stop.wait;
      p.error = std::move(stop.error);
      break;
    }
    return p;
  }

 private:
  static int clamp(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

  // Why a call into the session gave `r` <= 0: a wait for the stream, the peer's end of the
  // stream (no wait, no error), or the failure: the stream's own, with its text, else OpenSSL's.
  Progress stopped(int r, bool writing) REQUIRES(mu_) {
    Progress p;
    const int code = SSL_get_error(ssl_, r);
    if (io_->failure) {
      p.error = std::move(io_->failure);
      io_->failure.reset();
      if (auto alert = alertBehind()) p.error = std::move(alert);
      return p;
    }
    switch (code) {
      case SSL_ERROR_WANT_READ:
        p.wait = Wait::kReadable;
        return p;
      case SSL_ERROR_WANT_WRITE:
        p.wait = Wait::kWritable;
        return p;
      case SSL_ERROR_ZERO_RETURN:
        // The broker's close_notify, or (unexpected EOFs being ignored) its plain close.
        if (writing) p.error = Error(prefix_ + "the broker has closed TLS");
        return p;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          if (writing) p.error = Error(prefix_ + "the broker has closed TLS");
          return p;
        }
        break;
      default:
        break;
    }
    p.error = Error(prefix_ + protocolText(ERR_peek_last_error()));
    return p;
  }

  // The alert a broker sent before it reset the stream, which says why far better than the
  // reset: a TLS 1.3 broker refuses a client certificate only after the client's side of the
  // handshake is done, and a first write then meets the reset. A peek takes no bytes a reader
  // is owed.
  std::optional<Error> alertBehind() REQUIRES(mu_) {
    const bool blocking = io_->blocking;
    io_->blocking = false;
    ERR_clear_error();
    char byte;
    const int r = SSL_peek(ssl_, &byte, 1);
    io_->blocking = blocking;
    io_->failure.reset();
    if (r > 0 || SSL_get_error(ssl_, r) != SSL_ERROR_SSL) return std::nullopt;
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) != ERR_LIB_SSL || ERR_GET_REASON(e) < SSL_AD_REASON_OFFSET) {
      return std::nullopt;
    }
    return Error(prefix_ + protocolText(e));
  }

  // set in the constructor, never changed
  const std::unique_ptr<Transport> stream_;
  SSL_CTX* const context_;
  // Of the session's own failures, which are no direction's: "tls HOST:PORT: ".
  const std::string prefix_;

  // The session and what it meets in the stream: one call at a time, readers and writers alike.
  Mutex mu_;
  const std::unique_ptr<StreamIo> io_ PT_GUARDED_BY(mu_);
  SSL* const ssl_ GUARDED_BY(mu_);
};

// The host as an address for the certificate's check, when it is an IP literal; an IPv6 zone
// ("fe80::1%eth0") names no part of the address.
std::optional<std::string> ipLiteral(std::string host) {
  if (size_t percent = host.find('%'); percent != std::string::npos) host.resize(percent);
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    return host;
  }
  return std::nullopt;
}

// The context a try's session is made from: the versions, the trust and the client's
// certificate. Gives the reason, naming the file, when a file cannot be used.
Result<SSL_CTX*> makeContext(const TlsConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("tls: cannot set up TLS: " + openSslText(ERR_get_error()));
  auto fail = [ctx](std::string text) -> Result<SSL_CTX*> {
    SSL_CTX_free(ctx);
    return Error("tls: " + std::move(text));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A renegotiation would have a read write and a write read at any time; an end without
  // close_notify is an end of stream, as over TCP.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // writeNow() takes what fits and comes back with the rest from wherever it then starts.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (config.caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail("cannot load the system's trust store: " + openSslText(ERR_get_error()));
    }
  } else if (SSL_CTX_load_verify_locations(ctx, config.caFile.c_str(), nullptr) != 1) {
    // Why is looked for only once loading failed, so that a good file is opened once.
    if (auto why = unreadable(config.caFile)) {
      return fail("cannot read the CA file " + config.caFile + ": " + *why);
    }
    return fail("no CA certificate in " + config.caFile + ": " + openSslText(ERR_get_error()));
  }
  if (!config.certFile.empty() || !config.keyFile.empty()) {
    const std::string& cert = config.certFile;
    const std::string& key = config.keyFile.empty() ? config.certFile : config.keyFile;
    if (cert.empty()) return fail("a client key (" + key + ") needs its certificate");
    for (const std::string* file : {&cert, &key}) {
      if (auto why = unreadable(*file)) return fail("cannot read " + *file + ": " + *why);
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
      return fail("no client certificate in " + cert + ": " + openSslText(ERR_get_error()));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
      return fail("no client key in " + key + ": " + openSslText(ERR_get_error()));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return fail("the client key " + key + " does not belong to the certificate " + cert);
    }
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Transport>> startTls(std::unique_ptr<Transport> stream,
                                            const std::string& host, uint16_t port,
                                            const TlsConfig& config) {
  ERR_clear_error();
  BIO_METHOD* method = streamMethod();
  if (method == nullptr) return Error("tls: cannot set up TLS: " + openSslText(ERR_get_error()));
  auto context = makeContext(config);
  if (!context.ok()) return context.error();
  SSL_CTX* ctx = *context;
  SSL* ssl = SSL_new(ctx);
  BIO* bio = ssl != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    const std::string why = openSslText(ERR_get_error());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return Error("tls: cannot set up TLS: " + why);
  }
  auto io = std::make_unique<StreamIo>();
  io->stream = stream.get();
  io->blocking = true;
  BIO_set_data(bio, io.get());
  SSL_set_bio(ssl, bio, bio);

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (auto ip = ipLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, ip->c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }

  ERR_clear_error();
  const int r = SSL_connect(ssl);
  if (r != 1) {
    std::string text;
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      text = verifyText(verified, host);
    } else if (io->failure) {
      const std::string& cause = io->failure->text();
      if (endsWith(cause, "i/o timeout")) {
        text = "the broker did not answer the TLS handshake in time (" + cause + ")";
      } else if (endsWith(cause, "connection reset by peer") || endsWith(cause, "broken pipe")) {
        // What a plain MQTT broker does with a TLS hello: a broken packet, and the close.
        text = "the broker closed the connection during the TLS handshake: does it speak TLS "
               "on this port? (" + cause + ")";
      } else {
        text = "the TLS handshake failed: " + cause;
      }
    } else if (const unsigned long e = ERR_peek_last_error(); e != 0) {
      text = protocolText(e);
    } else {
      text = "the broker closed the connection during the TLS handshake: does it speak TLS "
             "on this port?";
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    stream->close();
    return Error("tls: " + text);
  }
  const std::string peer =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return std::unique_ptr<Transport>(
      new TlsTransport(std::move(stream), ctx, ssl, std::move(io), peer));
}

}  // namespace mqtt
