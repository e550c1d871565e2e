// Internal to the client library.
// TLS over an open stream to the broker (direct, or the proxy's tunnel), on OpenSSL: the
// client's handshake with its checks, and the transport that reads and writes the session.
//
// A live connection reads on one thread and writes on another at once (connection.h), and an
// OpenSSL session may be in one call at a time: every call into the session holds the
// transport's lock, and the calls that never wait (readNow, writeNow) hold it only while
// OpenSSL works on bytes in hand, never across a poll, so a write blocked for room holds
// nothing against a read. read() and write(), the connection try's, hold it across their waits:
// one thread makes that try, and close() takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clock.h"
#include "error.h"
#include "settings.h"
#include "transport.h"

namespace mqtt {

// Runs the client's TLS handshake over `stream`, which reaches host:port, and gives the TLS
// transport over it. TLS 1.2 or later; the broker's certificate is verified against
// `config.caFile` or, without one, the system's trust store as OpenSSL finds it (SSL_CERT_FILE
// and SSL_CERT_DIR apply), and must name `host` (the address, for an IP literal; a name is also
// sent as SNI); the client's certificate and key go when configured. The handshake is bounded by
// the deadlines set on `stream`, which the transport keeps. A failure says what failed in words
// an operator can act on, starting "tls: ": an untrusted issuer, a name mismatch, an expired
// certificate, the broker's alert, a broker that speaks no TLS, a handshake not answered in
// time.
Result<std::unique_ptr<Transport>> startTls(std::unique_ptr<Transport> stream,
                                            const std::string& host, uint16_t port,
                                            const TlsConfig& config);

}  // namespace mqtt
