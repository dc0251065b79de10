#include "velotrix/net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qel {

std::string TlsErrorText() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

namespace {

// The modes every stream connection needs: writes may complete in parts and be retried
// from another buffer address, and idle connections give their buffers back.
void CommonSetup(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::shared_ptr<TlsServerContext> TlsServerContext::FromFiles(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  std::shared_ptr<TlsServerContext> c(new TlsServerContext());
  c->FCtx = SSL_CTX_new(TLS_server_method());
  if (!c->FCtx) throw ETlsError("Cannot make a TLS context: " + TlsErrorText());
  CommonSetup(c->FCtx);
  if (SSL_CTX_use_certificate_chain_file(c->FCtx, certFile.c_str()) != 1)
    throw ETlsError("Cannot use the TLS certificate " + certFile + ": " + TlsErrorText());
  if (SSL_CTX_use_PrivateKey_file(c->FCtx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      throw ETlsError("The TLS key " + keyFile + " does not belong to the certificate " + certFile);
    }
    throw ETlsError("Cannot use the TLS key " + keyFile + ": " + TlsErrorText());
  }
  if (SSL_CTX_check_private_key(c->FCtx) != 1)
    throw ETlsError("The TLS key " + keyFile + " does not belong to the certificate " + certFile);
  return c;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(FCtx); }

std::shared_ptr<TlsClientContext> TlsClientContext::Make(const TlsClientSettings& settings) {
  ERR_clear_error();
  std::shared_ptr<TlsClientContext> c(new TlsClientContext());
  c->FSettings = settings;
  c->FCtx = SSL_CTX_new(TLS_client_method());
  if (!c->FCtx) throw ETlsError("Cannot make a TLS context: " + TlsErrorText());
  CommonSetup(c->FCtx);
  if (settings.Verify) {
    const bool loaded = settings.CAFile.empty()
                            ? SSL_CTX_set_default_verify_paths(c->FCtx) == 1
                            : SSL_CTX_load_verify_locations(c->FCtx, settings.CAFile.c_str(), nullptr) == 1;
    if (!loaded)
      throw ETlsError("Cannot load the trusted certificates " +
                      (settings.CAFile.empty() ? std::string("of the system") : settings.CAFile) + ": " +
                      TlsErrorText());
    SSL_CTX_set_verify(c->FCtx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c->FCtx, SSL_VERIFY_NONE, nullptr);
  }
  return c;
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(FCtx); }

ssl_st* TlsClientContext::NewSession(int fd) const {
  SSL* ssl = SSL_new(FCtx);
  if (!ssl) throw ETlsError("Cannot make a TLS session: " + TlsErrorText());
  const auto& name = FSettings.ServerName;
  bool ok = SSL_set_fd(ssl, fd) == 1;
  if (ok && !name.empty()) {
    if (IsAddressLiteral(name)) {
      // An address is checked against the certificate's IP entries; SNI never carries one.
      if (FSettings.Verify) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && (!FSettings.Verify || SSL_set1_host(ssl, name.c_str()) == 1);
    }
  }
  if (!ok) {
    SSL_free(ssl);
    throw ETlsError("Cannot set up TLS for " + name + ": " + TlsErrorText());
  }
  return ssl;
}

std::string TlsHandshakeFailure(ssl_st* ssl) {
  const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verify);
  }
  return TlsErrorText();
}

}  // namespace qel
