// Automatic certificates over ACME (RFC 8555) with the TLS-ALPN-01 challenge
// (RFC 8737), answered inside our own TLS handshakes. One host name; the
// account key and certificates are cached in a directory and reused after a
// restart. The first certificate is obtained when the first handshake asks
// for the host; a background thread then renews it 30 days before it expires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "web/tls.h"

namespace wgbox::web {

struct AcmeSettings {
  std::string host;       // the only name served
  std::string cache_dir;  // created when first needed
  std::string directory_url = "https://acme-v02.api.letsencrypt.org/directory";
  std::string ca_file;    // roots for the ACME server; empty: the system's
  std::chrono::seconds renew_before{30 * 24 * 3600};

  // WG_ACME_DIRECTORY and WG_ACME_CA_FILE override the directory and roots.
  static AcmeSettings FromEnv(std::string host, std::string cache_dir);
};

class AcmeManager final : public CertSource {
 public:
  // Loads the cache and starts the thread that obtains and renews the certificate.
  static Result<std::shared_ptr<AcmeManager>> Start(AcmeSettings settings);
  ~AcmeManager() override;

  // Host policy: a name is required, must hold a dot and must be the host.
  // Without a certificate yet, the error has code EAGAIN while one is being
  // obtained; after a failed attempt, until the next one is due, it is that failure.
  Result<std::shared_ptr<const CertKey>> Pick(std::string_view server_name, bool acme_alpn) override;

  explicit AcmeManager(AcmeSettings settings);

 private:
  void Run();
  Status Obtain();
  Status LoadCache();

  AcmeSettings settings_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;
  bool stop_ = false;
  std::shared_ptr<const CertKey> cert_;
  bool wanted_ = false;     // a handshake asked for the host and found no certificate
  bool obtaining_ = false;
  std::string last_error_;  // of the last failed attempt
  std::chrono::steady_clock::time_point retry_at_{};
  std::map<std::string, std::shared_ptr<const CertKey>> challenges_;  // by host name
  std::thread thread_;
};

}  // namespace wgbox::web
