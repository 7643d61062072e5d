// Certificates for TLS handshakes. A CertSource picks the certificate for each
// handshake from the client's server name; the static source serves one
// certificate from PEM text, the ACME manager obtains them automatically.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace wgbox::web {

// A private key with its certificate chain, leaf first.
class CertKey {
 public:
  CertKey(EVP_PKEY* key, std::vector<X509*> chain);  // takes ownership
  ~CertKey();
  CertKey(const CertKey&) = delete;
  CertKey& operator=(const CertKey&) = delete;

  // Parses PEM text holding one private key and one or more certificates.
  static Result<std::shared_ptr<const CertKey>> FromPEM(std::string_view pem);

  EVP_PKEY* key() const { return key_; }
  X509* leaf() const { return chain_.front(); }
  const std::vector<X509*>& chain() const { return chain_; }
  // Seconds from now until the leaf expires (negative once it has).
  long SecondsLeft() const;

 private:
  EVP_PKEY* key_;
  std::vector<X509*> chain_;
};

class CertSource {
 public:
  virtual ~CertSource() = default;
  // The certificate for a handshake, or the reason it is refused. `acme_alpn`:
  // the client offered only the "acme-tls/1" protocol, a TLS-ALPN-01 validation.
  virtual Result<std::shared_ptr<const CertKey>> Pick(std::string_view server_name, bool acme_alpn) = 0;
};

// One certificate for every name; refuses validation handshakes.
class StaticCertSource final : public CertSource {
 public:
  explicit StaticCertSource(std::shared_ptr<const CertKey> cert) : cert_(std::move(cert)) {}
  Result<std::shared_ptr<const CertKey>> Pick(std::string_view server_name, bool acme_alpn) override;

 private:
  std::shared_ptr<const CertKey> cert_;
};

}  // namespace wgbox::web
