// TLS over OpenSSL for the stream transports: a server context (certificate and key from
// PEM files) and a client context (verification against the system's store or a CA file,
// host name check, SNI). TLS 1.2 is the oldest version either side speaks. Nothing here
// logs, and no error text carries key material.
#pragma once

#include <memory>
#include <string>

#include "velotrix/platform/socket.h"

struct ssl_ctx_st;
struct ssl_st;

namespace qel {

QEL_DECLARE_EXCEPTION(ETlsError, ESocketError);

// The reasons OpenSSL queued on this thread, joined with "; " (and the queue cleared).
std::string TlsErrorText();

// A server's TLS settings, made once from files and shared by the connections accepted
// while it is current; replacing it (a new certificate) leaves them on the old one.
class TlsServerContext {
 public:
  // Reads a PEM certificate chain and its private key; raises ETlsError naming the file
  // that could not be used, or when the key does not belong to the certificate.
  static std::shared_ptr<TlsServerContext> FromFiles(const std::string& certFile, const std::string& keyFile);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  ssl_ctx_st* Raw() const noexcept { return FCtx; }

 private:
  TlsServerContext() = default;
  ssl_ctx_st* FCtx = nullptr;
};

// What a client checks of the server it connects to.
struct TlsClientSettings {
  // The name the certificate must carry, also sent as SNI (an address literal is checked
  // as an address and sent as no SNI).
  std::string ServerName;
  // PEM file of trusted authorities; empty: the system's store.
  std::string CAFile;
  // False only for --insecure: any certificate is taken.
  bool Verify = true;
};

class TlsClientContext {
 public:
  static std::shared_ptr<TlsClientContext> Make(const TlsClientSettings& settings);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;
  ssl_ctx_st* Raw() const noexcept { return FCtx; }
  const TlsClientSettings& Settings() const noexcept { return FSettings; }
  // A new session object for one connection on fd, with the host name check and SNI set.
  ssl_st* NewSession(int fd) const;

 private:
  TlsClientContext() = default;
  ssl_ctx_st* FCtx = nullptr;
  TlsClientSettings FSettings;
};

// Why a client handshake failed, in words a user can act on: the verification result
// when the certificate was refused, else OpenSSL's reasons.
std::string TlsHandshakeFailure(ssl_st* ssl);

}  // namespace qel
