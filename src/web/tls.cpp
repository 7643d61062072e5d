/*
 * Loads a private key and certificate chain from PEM text into a CertKey, which owns the OpenSSL
 * objects and frees them, and reports how long the leaf has left. FromPEM checks the key against
 * the leaf before it hands the pair out. StaticCertSource then returns that one shared pair for
 * every ordinary handshake.
 */
#include "web/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

namespace wgbox::web {

CertKey::CertKey(EVP_PKEY* key, std::vector<X509*> chain) : key_(key), chain_(std::move(chain)) {}

CertKey::~CertKey() {
  EVP_PKEY_free(key_);
  for (X509* c : chain_) X509_free(c);
}

Result<std::shared_ptr<const CertKey>> CertKey::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!key) return Error("no private key in the PEM text");
  // A second buffer over the whole text reads the certificates in the order they appear, so the
  // leaf must come first in the PEM.
  bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<X509*> chain;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) chain.push_back(c);
  BIO_free(bio);
  ERR_clear_error();
  if (chain.empty()) {
    EVP_PKEY_free(key);
    return Error("no certificate in the PEM text");
  }
  auto ck = std::make_shared<const CertKey>(key, std::move(chain));  // owns and frees them from here
  if (X509_check_private_key(ck->leaf(), ck->key()) != 1) {
    ERR_clear_error();
    return Error("the private key does not match the certificate");
  }
  return std::shared_ptr<const CertKey>(std::move(ck));
}

long CertKey::SecondsLeft() const {
  int days = 0, secs = 0;
  // A null start time measures from now; with 2 days and 30 seconds left the result is 172830.
  if (!ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(leaf()))) return -1;
  return static_cast<long>(days) * 86400 + secs;
}

Result<std::shared_ptr<const CertKey>> StaticCertSource::Pick(std::string_view, bool acme_alpn) {
  if (acme_alpn) return Error("no validation certificate here");
  return cert_;
}

}  // namespace wgbox::web
