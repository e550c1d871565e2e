// What the TLS references share: the session over a connected socket, set up as the program
// sets up its own. TLS 1.2 or later, the broker's certificate checked against the CA file and
// against 127.0.0.1.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace ref {

// The session after its handshake, or nullptr with `failure` saying which step failed.
inline SSL* startTls(int fd, const char* caFile, const char*& failure) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1) {
    failure = "cannot set up TLS";
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    failure = "cannot set up TLS";
    return nullptr;
  }
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    failure = "TLS handshake failed";
    return nullptr;
  }
  return ssl;
}

}  // namespace ref
