/*
 * Obtains and renews a TLS certificate for one host from an ACME server, using the tls-alpn-01
 * challenge. AcmeManager::Start loads a cached PEM and starts a thread running Run. Pick serves
 * TLS handshakes with the cached certificate, with the pending challenge certificate for ACME ALPN
 * connections, or with an EAGAIN error that wakes the thread. Obtain loads or creates the account
 * key, then drives AcmeClient through Discover, Register and Order, where every POST is a signed
 * JWS that HttpsClient sends on a fresh connection. mu_ guards cert_, challenges_ and the retry
 * state that Pick and the thread share.
 */
#include "web/acme.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "core/file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "web/base64url.h"
#include "web/http.h"
#include "web/weblog.h"

namespace wgbox::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Applied by two expires_after calls, 30 seconds each: one covers the connect and the handshake,
// the other the write and the read.
constexpr auto kIoTimeout = 30s;
// Together with kPollAttempts this bounds an order or authorization wait to 240 × 500 ms, about
// 120 seconds, plus the time the requests take.
constexpr auto kPollInterval = 500ms;
constexpr int kPollAttempts = 240;
// Lives in the cache directory next to the certificate file, which is named after the host.
constexpr const char* kAccountKeyFile = "acme_account+key";

// Lets unique_ptr free keys through EVP_PKEY_free.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later call never
// reports a stale error; an empty queue leaves the text as unknown error.
std::string OpenSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Returns null when generation fails; each caller checks for this and reports through
// OpenSslError.
Pkey NewEcKey() { return Pkey(EVP_EC_gen("P-256")); }

// Writes the private key as unencrypted PEM, since no cipher or password is passed.
std::string KeyToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Returns null for text that holds no PEM private key; the error queue is cleared either way, so
// the failure does not surface in a later OpenSslError.
Pkey KeyFromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ERR_clear_error();
  return key;
}

// Returns the raw 32-byte digest, not hex.
std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Gives the coordinate as exactly 32 big-endian bytes, left-padded with zeros, so a value with
// leading zero bytes keeps full length; a missing parameter yields 32 zero bytes.
std::string Coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  unsigned char buf[32] = {};
  if (bn) BN_bn2binpad(bn, buf, sizeof buf);
  BN_free(bn);
  return std::string(reinterpret_cast<char*>(buf), sizeof buf);
}

// The public key as a JWK with its members in lexicographic order, the form
// that the thumbprint hashes (RFC 7638).
std::string Jwk(EVP_PKEY* key) {
  // The same string goes into the newAccount header as jwk and, hashed, into every key
  // authorization.
  JsonWriter w;
  w.BeginObject()
      .Key("crv").String("P-256")
      .Key("kty").String("EC")
      .Key("x").String(Base64Url(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X)))
      .Key("y").String(Base64Url(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y)))
      .EndObject();
  return w.Take();
}

// ES256: ECDSA P-256 with SHA-256, the signature as r || s of 32 bytes each.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view input) {
  // The first EvpDigestSign call, with a null buffer, only reports the maximum DER size; the
  // second writes the signature and shrinks len to its real size.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string der;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error(OpenSslError("sign"));
  // OpenSSL produces a DER sequence of r and s; it is decoded and each number padded to 32 bytes,
  // giving the 64-byte form that JWS uses.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return Error(OpenSslError("sign"));
  unsigned char rs[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(rs), sizeof rs);
}

// The host goes in as both CN and DNS SAN, and the request is signed with the certificate key; the
// DER is what finalize sends, base64url-encoded.
Result<std::string> CsrDer(EVP_PKEY* key, const std::string& host) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  std::string san = "DNS:" + host;
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  bool ok = X509_REQ_sign(req, key, EVP_sha256()) > 0;
  std::string der;
  if (ok) {
    // The first i2d call only measures; the second writes the bytes and advances p.
    int n = i2d_X509_REQ(req, nullptr);
    der.resize(static_cast<std::size_t>(n));
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509_REQ(req, &p);
  }
  X509_REQ_free(req);
  if (!ok) return Error(OpenSslError("certificate request"));
  return der;
}

// Self-signed certificate for the name carrying the critical acmeIdentifier
// extension: an OCTET STRING holding SHA-256 of the key authorization.
Result<std::shared_ptr<const CertKey>> ChallengeCert(const std::string& host, std::string_view key_auth) {
  // A throwaway key, used only by this challenge certificate.
  Pkey key = NewEcKey();
  if (!key) return Error(OpenSslError("challenge key"));
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // A random 16-byte serial with its top bit cleared, so the DER INTEGER stays positive.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from an hour back to seven days ahead, so a validator whose clock runs up to an hour
  // behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ACME challenge"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key.get());
  std::string san = "DNS:" + host;
  X509_EXTENSION* san_ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, san_ext, -1);
  X509_EXTENSION_free(san_ext);

  std::string digest = Sha256(key_auth);
  std::string inner = std::string("\x04\x20", 2) + digest;  // DER OCTET STRING of 32 bytes
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // The 1 passed here marks the extension critical.
  X509_EXTENSION* id_ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  X509_add_ext(cert, id_ext, -1);
  X509_EXTENSION_free(id_ext);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);

  // On failure only cert needs freeing, since key is still owned by its Pkey.
  if (X509_sign(cert, key.get(), EVP_sha256()) <= 0) {
    X509_free(cert);
    return Error(OpenSslError("challenge certificate"));
  }
  // release hands the raw key to CertKey, so Pkey no longer frees it.
  return std::make_shared<const CertKey>(key.release(), std::vector<X509*>{cert});
}

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
};

struct Url {
  std::string host, port = "443", target = "/";
};

Result<Url> ParseHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return Error(fmt::format("ACME address {} is not https", text::Quote(url)));
  url.remove_prefix(kScheme.size());
  Url out;
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) out.target = std::string(url.substr(slash));
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    out.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  if (authority.starts_with('[') && authority.ends_with(']')) authority = authority.substr(1, authority.size() - 2);
  out.host = std::string(authority);
  return out;
}

// One HTTPS exchange on a fresh connection, every step under a timeout.
class HttpsClient {
 public:
  // A CA load failure is kept in load_error_ and returned by every Do call instead of being
  // thrown; an empty ca_file uses the system default paths.
  explicit HttpsClient(const std::string& ca_file) : ctx_(asio::ssl::context::tls_client) {
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    if (ca_file.empty())
      ctx_.set_default_verify_paths(ec);
    else
      ctx_.load_verify_file(ca_file, ec);
    if (ec) load_error_ = fmt::format("loading the CA file {}: {}", text::Quote(ca_file), ec.message());
  }

  // Runs a private io_context to completion, so the call blocks until the exchange ends. An
  // exception inside the coroutine becomes a generic error, and every error is prefixed with the
  // method and the URL.
  Result<Reply> Do(http::verb method, const std::string& url, const std::string& body = {}) {
    if (!load_error_.empty()) return Error(load_error_);
    auto u = ParseHttpsUrl(url);
    if (!u) return u.error();
    asio::io_context ioc;
    // Stays this error if the coroutine never assigns a result.
    Result<Reply> out = Error("no reply");
    asio::co_spawn(ioc, Exchange(*u, method, body, out), [&](std::exception_ptr e) {
      if (e) out = Error("HTTPS exchange failed");
    });
    ioc.run();
    if (!out) return out.error().Wrap(fmt::format("{} {}", std::string(http::to_string(method)), url));
    return out;
  }

 private:
  asio::awaitable<void> Exchange(Url u, http::verb method, std::string body, Result<Reply>& out) {
    out = co_await Run(std::move(u), method, std::move(body));
  }

  asio::awaitable<Result<Reply>> Run(Url u, http::verb method, std::string body) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(u.host, u.port, kTuple);
    if (rec) co_return Error(rec.message());
    asio::ssl::stream<beast::tcp_stream> stream(ex, ctx_);
    // SNI sends the host name, and the verify callback checks the peer certificate against that
    // same name.
    SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    beast::get_lowest_layer(stream).expires_after(kIoTimeout);
    auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(results, kTuple);
    if (cec) co_return Error(cec.message());
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return Error(hec.message());
    http::request<http::string_body> req{method, u.target, 11};
    // An IPv6 literal gets its brackets back in Host, and the port is added only when it is not
    // 443.
    std::string host_field = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (u.port != "443") host_field += ":" + u.port;
    req.set(http::field::host, host_field);
    req.set(http::field::user_agent, "wgbox");
    // JWS bodies are sent as application/jose+json, as ACME requires.
    if (method == http::verb::post) req.set(http::field::content_type, "application/jose+json");
    req.body() = std::move(body);
    req.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kIoTimeout);
    auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
    if (wec) co_return Error(wec.message());
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A body over 1 MiB fails the read; a HEAD reply is parsed without a body.
    parser.body_limit(1 << 20);
    parser.skip(method == http::verb::head);
    auto [rdec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
    if (rdec) co_return Error(rdec.message());
    Reply r;
    r.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(parser.get().body());
    co_return r;
  }

  asio::ssl::context ctx_;
  std::string load_error_;
};

// Searches linearly and returns the first member with that name, or null when v is not an object.
const JsonValue* Member(const JsonValue& v, std::string_view name) {
  if (v.kind != JsonValue::Kind::Object) return nullptr;
  for (const auto& [k, m] : v.members)
    if (k == name) return &m;
  return nullptr;
}

// Gives an empty string both when the member is missing and when it is not a string, so callers
// treat the two cases alike.
std::string StringMember(const JsonValue& v, std::string_view name) {
  const JsonValue* m = Member(v, name);
  return m && m->kind == JsonValue::Kind::String ? m->string : std::string();
}

// The ACME conversation of one certificate order.
class AcmeClient {
 public:
  // Keeps a reference to s and borrows account_key; both must outlive the client.
  AcmeClient(const AcmeSettings& s, EVP_PKEY* account_key)
      : settings_(s), http_(s.ca_file), key_(account_key), jwk_(Jwk(account_key)) {}

  Status Discover() {
    auto r = http_.Do(http::verb::get, settings_.directory_url);
    if (!r) return r.error();
    auto doc = ParseJson(r->body);
    // A non-JSON body or any status other than 200 is reported with the status.
    if (!doc || r->status != 200) return Error(fmt::format("ACME directory answered {}", r->status));
    new_nonce_ = StringMember(*doc, "newNonce");
    new_account_ = StringMember(*doc, "newAccount");
    new_order_ = StringMember(*doc, "newOrder");
    if (new_nonce_.empty() || new_account_.empty() || new_order_.empty())
      return Error("ACME directory lacks newNonce, newAccount or newOrder");
    return Status();
  }

  // Registers the key, or finds its existing account; terms are accepted.
  Status Register() {
    // The only request signed with the jwk; its Location becomes kid_, which signs every later
    // request.
    auto r = Post(new_account_, "{\"termsOfServiceAgreed\":true}", true);
    if (!r) return r.error();
    kid_ = std::string(r->headers.Get("Location"));
    if (kid_.empty()) return Error("ACME account has no location");
    return Status();
  }

  // Runs one order for the host through to the certificate chain in PEM.
  Result<std::string> Order(EVP_PKEY* cert_key,
                            const std::function<void(const std::shared_ptr<const CertKey>&)>& set_challenge) {
    JsonWriter w;
    w.BeginObject().Key("identifiers").BeginArray().BeginObject().Key("type").String("dns").Key("value").String(
        settings_.host).EndObject().EndArray().EndObject();
    auto order = Post(new_order_, w.str());
    if (!order) return order.error();
    // The order's Location is the URL that is polled after finalize.
    std::string order_url(order->headers.Get("Location"));
    auto doc = ParseJson(order->body);
    if (!doc) return Error("ACME order is not JSON");
    const JsonValue* authzs = Member(*doc, "authorizations");
    std::string finalize = StringMember(*doc, "finalize");
    if (!authzs || authzs->kind != JsonValue::Kind::Array || finalize.empty() || order_url.empty())
      return Error("ACME order lacks authorizations, finalize or location");
    // Every authorization must pass before finalize; the first failure ends the order.
    for (const auto& a : authzs->items) {
      if (auto st = Authorize(a.string, set_challenge); !st) return st.error();
    }
    auto csr = CsrDer(cert_key, settings_.host);
    if (!csr) return csr.error();
    JsonWriter fw;
    fw.BeginObject().Key("csr").String(Base64Url(*csr)).EndObject();
    if (auto r = Post(finalize, fw.str()); !r) return r.error();
    std::string cert_url;
    // Polls with POST-as-GET until the order is valid, becomes invalid, or 240 attempts run out. A
    // valid order without a certificate member leaves cert_url empty and ends with the timeout
    // error.
    for (int i = 0; i < kPollAttempts && cert_url.empty(); ++i) {
      auto r = Post(order_url, "");
      if (!r) return r.error();
      auto o = ParseJson(r->body);
      if (!o) return Error("ACME order is not JSON");
      std::string status = StringMember(*o, "status");
      if (status == "valid") {
        cert_url = StringMember(*o, "certificate");
        break;
      }
      if (status == "invalid") return Error("ACME order became invalid");
      std::this_thread::sleep_for(kPollInterval);
    }
    if (cert_url.empty()) return Error("ACME order did not complete in time");
    // Returns the chain body as served; Obtain puts the key PEM in front of it.
    auto chain = Post(cert_url, "");
    if (!chain) return chain.error();
    return chain->body;
  }

 private:
  Status Authorize(const std::string& url,
                   const std::function<void(const std::shared_ptr<const CertKey>&)>& set_challenge) {
    auto r = Post(url, "");
    if (!r) return r.error();
    auto doc = ParseJson(r->body);
    if (!doc) return Error("ACME authorization is not JSON");
    // An authorization that is already valid needs no challenge.
    if (StringMember(*doc, "status") == "valid") return Status();
    const JsonValue* challenges = Member(*doc, "challenges");
    std::string token, challenge_url;
    if (challenges && challenges->kind == JsonValue::Kind::Array) {
      for (const auto& c : challenges->items) {
        // A later tls-alpn-01 entry overwrites an earlier one, so the last one listed is used.
        if (StringMember(c, "type") != "tls-alpn-01") continue;
        token = StringMember(c, "token");
        challenge_url = StringMember(c, "url");
      }
    }
    if (token.empty() || challenge_url.empty()) return Error("ACME offers no tls-alpn-01 challenge");
    // The key authorization is token.thumbprint, where the thumbprint is the base64url SHA-256 of
    // the JWK string.
    auto cert = ChallengeCert(settings_.host, token + "." + Base64Url(Sha256(jwk_)));
    if (!cert) return cert.error();
    // Published before validation is triggered, so the validator's TLS connection finds it; done
    // clears it on every exit from here on.
    set_challenge(*cert);
    auto done = [&](Status st) {
      set_challenge(nullptr);
      return st;
    };
    // Posting {} asks the server to start validating the challenge.
    if (auto c = Post(challenge_url, "{}"); !c) return done(c.error());
    for (int i = 0; i < kPollAttempts; ++i) {
      auto a = Post(url, "");
      if (!a) return done(a.error());
      auto d = ParseJson(a->body);
      if (!d) return done(Error("ACME authorization is not JSON"));
      std::string status = StringMember(*d, "status");
      if (status == "valid") return done(Status());
      if (status == "invalid") {
        std::string detail;
        // The last challenge that carries an error supplies the detail.
        if (const JsonValue* cs = Member(*d, "challenges"); cs && cs->kind == JsonValue::Kind::Array)
          for (const auto& c : cs->items)
            if (const JsonValue* e = Member(c, "error")) detail = StringMember(*e, "detail");
        return done(Error(fmt::format("ACME authorization for {} failed: {}", settings_.host, detail)));
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    return done(Error("ACME authorization did not complete in time"));
  }

  Status FetchNonce() {
    auto r = http_.Do(http::verb::head, new_nonce_);
    if (!r) return r.error();
    nonce_ = std::string(r->headers.Get("Replay-Nonce"));
    if (nonce_.empty()) return Error("ACME gave no nonce");
    return Status();
  }

  // A JWS-signed POST; an empty payload is a POST-as-GET. A rejected nonce is retried once.
  Result<Reply> Post(const std::string& url, std::string_view payload, bool with_jwk = false) {
    for (int attempt = 0;; ++attempt) {
      // Reuses the nonce from the previous reply; only a missing one costs a HEAD request to
      // newNonce.
      if (nonce_.empty())
        if (auto st = FetchNonce(); !st) return st.error();
      std::string prot = fmt::format("{{\"alg\":\"ES256\",{},\"nonce\":\"{}\",\"url\":\"{}\"}}",
                                     with_jwk ? "\"jwk\":" + jwk_ : "\"kid\":\"" + kid_ + "\"", nonce_, url);
      // Cleared once used, so a nonce is never sent twice; the reply's Replay-Nonce refills it.
      nonce_.clear();
      std::string signing_input = Base64Url(prot) + "." + Base64Url(payload);
      auto sig = SignES256(key_, signing_input);
      if (!sig) return sig.error();
      JsonWriter w;
      w.BeginObject().Key("protected").String(Base64Url(prot)).Key("payload").String(Base64Url(payload))
          .Key("signature").String(Base64Url(*sig)).EndObject();
      auto r = http_.Do(http::verb::post, url, w.str());
      if (!r) return r.error();
      // Read from error replies too, which the badNonce retry depends on.
      nonce_ = std::string(r->headers.Get("Replay-Nonce"));
      if (r->status < 400) return r;
      auto problem = ParseJson(r->body);
      std::string type = problem ? StringMember(*problem, "type") : std::string();
      // Only the first attempt retries, so two badNonce answers in a row become an error.
      if (type == "urn:ietf:params:acme:error:badNonce" && attempt == 0) continue;
      std::string detail = problem ? StringMember(*problem, "detail") : r->body;
      return Error(fmt::format("ACME {} answered {}: {} {}", url, r->status, type, detail));
    }
  }

  // A reference into the owning AcmeManager's settings.
  const AcmeSettings& settings_;
  HttpsClient http_;
  EVP_PKEY* key_;
  std::string jwk_;
  std::string new_nonce_, new_account_, new_order_;
  std::string nonce_, kid_;
};

Status EnsureDir(const std::string& dir) {
  // EEXIST counts as success, so an existing directory keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir " + dir);
  return Status();
}

// For example, cache_dir /var/cache and file a.example give /var/cache/a.example.
std::string CachePath(const AcmeSettings& s, std::string_view file) {
  std::string dir = s.cache_dir;
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(file);
}

// The certificate must match the host and have more than renew_before left; otherwise Run treats
// it as needing renewal.
bool Usable(const CertKey& ck, const AcmeSettings& s) {
  return X509_check_host(ck.leaf(), s.host.c_str(), s.host.size(), 0, nullptr) == 1 &&
         ck.SecondsLeft() > s.renew_before.count();
}

}  // namespace

AcmeSettings AcmeSettings::FromEnv(std::string host, std::string cache_dir) {
  AcmeSettings s;
  // Lowercased to match the names Pick lowercases; an unset or empty variable leaves that field as
  // AcmeSettings sets it.
  s.host = text::ToLower(host);
  s.cache_dir = std::move(cache_dir);
  if (const char* d = std::getenv("WG_ACME_DIRECTORY"); d && *d) s.directory_url = d;
  if (const char* ca = std::getenv("WG_ACME_CA_FILE"); ca && *ca) s.ca_file = ca;
  return s;
}

AcmeManager::AcmeManager(AcmeSettings settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<AcmeManager>> AcmeManager::Start(AcmeSettings settings) {
  auto m = std::make_shared<AcmeManager>(std::move(settings));
  // A cache that fails to load is only logged; with no certificate, the thread obtains one once
  // Pick first asks.
  if (auto st = m->LoadCache(); !st)
    weblog::Write(weblog::Level::Error, fmt::format("certificate cache: {}", st.error().message));
  // The thread gets a raw pointer; the destructor joins it, so the thread never outlives the
  // manager.
  m->thread_ = std::thread([raw = m.get()] { raw->Run(); });
  return m;
}

AcmeManager::~AcmeManager() {
  {
    // stop_ is set under mu_ and then notified, so Run sees it at its next check. A running Obtain
    // finishes before join returns.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status AcmeManager::LoadCache() {
  auto pem = ReadFile(CachePath(settings_, settings_.host));
  // A missing cache file is not an error; any other read failure is.
  if (!pem) return pem.error().code == ENOENT ? Status() : Status(pem.error());
  auto ck = CertKey::FromPEM(*pem);
  if (!ck) return ck.error();
  std::lock_guard lock(mu_);
  cert_ = *ck;
  return Status();
}

Result<std::shared_ptr<const CertKey>> AcmeManager::Pick(std::string_view server_name, bool acme_alpn) {
  std::string name = text::ToLower(server_name);
  // A trailing dot is dropped, so Example.COM. becomes example.com.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return Error("acme/autocert: missing server name");
  // Single-label names are refused.
  if (name.find('.') == std::string::npos) return Error("acme/autocert: server name component count invalid");
  std::lock_guard lock(mu_);
  // ACME ALPN handshakes get only the pending challenge certificate, never the real one.
  if (acme_alpn) {
    auto it = challenges_.find(name);
    if (it == challenges_.end()) return Error(fmt::format("acme/autocert: no token cert for {}", text::Quote(name)));
    return it->second;
  }
  if (name != settings_.host)
    return Error(fmt::format("acme/autocert: host {} is not in the host list", text::Quote(name)));
  // A loaded certificate is served even while Run considers it due for renewal.
  if (cert_) return cert_;
  // During backoff after a failure, Pick returns the last error instead of the waiting message.
  if (!obtaining_ && !last_error_.empty() && std::chrono::steady_clock::now() < retry_at_) return Error(last_error_);
  // Only the first request wakes the thread; later ones just get EAGAIN.
  if (!wanted_) {
    wanted_ = true;
    wake_.notify_all();
  }
  return Error(fmt::format("acme/autocert: certificate for {} is being obtained", text::Quote(name)), EAGAIN);
}

void AcmeManager::Run() {
  std::chrono::seconds backoff = 10s;
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    // With a certificate, the need follows its usability; without one, only a request from Pick
    // makes it needed.
    bool needed = cert_ ? !Usable(*cert_, settings_) : wanted_;
    if (needed && now >= retry_at_) {
      obtaining_ = true;
      // mu_ is released during Obtain so Pick keeps answering; obtaining_ tells Pick that a try is
      // under way.
      lock.unlock();
      Status st = Obtain();
      lock.lock();
      obtaining_ = false;
      // Cleared after every try. Without a certificate, a failure therefore waits until a Pick
      // after retry_at_ sets wanted_ again; with an unusable certificate, the retry comes at
      // retry_at_ on its own.
      wanted_ = false;
      if (st) {
        backoff = 10s;
        last_error_.clear();
      } else {
        last_error_ = fmt::format("obtaining a certificate for {}: {}", settings_.host, st.error().message);
        weblog::Write(weblog::Level::Error, last_error_);
        retry_at_ = std::chrono::steady_clock::now() + backoff;
        // Doubles from 10 s up to an hour: 10, 20, 40 and so on, capped at 3600 s.
        backoff = std::min(backoff * 2, std::chrono::seconds(3600));
      }
      continue;
    }
    // Wake for the renewal window or the next retry, and at least twice a day.
    std::chrono::steady_clock::duration wait = 12h;
    if (needed) {
      wait = retry_at_ - now;
    } else if (cert_) {
      // Wakes one second into the renewal window. With 100000 s left and renew_before of 86400 s,
      // the wait is 13601 s.
      wait = std::chrono::seconds(cert_->SecondsLeft()) - settings_.renew_before + 1s;
    }
    // The clamp keeps a past deadline from producing a zero or negative wait.
    wait = std::clamp<std::chrono::steady_clock::duration>(wait, 1s, 12h);
    // A notify from Pick or the destructor ends the wait early; a spurious wakeup just reruns the
    // checks.
    wake_.wait_for(lock, wait);
  }
}

Status AcmeManager::Obtain() {
  if (auto st = EnsureDir(settings_.cache_dir); !st) return st;
  std::string account_path = CachePath(settings_, kAccountKeyFile);
  Pkey account;
  // An existing account key is reused, an unreadable one stops the attempt, and a missing one is
  // created.
  if (auto pem = ReadFile(account_path); pem) {
    account = KeyFromPEM(*pem);
    if (!account) return Error(fmt::format("unreadable account key in {}", account_path));
  } else if (pem.error().code == ENOENT) {
    account = NewEcKey();
    if (!account) return Error(OpenSslError("account key"));
    // The new key is saved with mode 0600 before use, so later attempts reuse the same account.
    if (auto st = WriteFile(account_path, KeyToPEM(account.get()), 0600); !st) return st;
  } else {
    return pem.error();
  }

  AcmeClient client(settings_, account.get());
  if (auto st = client.Discover(); !st) return st;
  if (auto st = client.Register(); !st) return st;
  // Each order gets a fresh certificate key.
  Pkey cert_key = NewEcKey();
  if (!cert_key) return Error(OpenSslError("certificate key"));
  // The callback runs on this thread and updates challenges_ under mu_, where Pick reads it.
  auto chain = client.Order(cert_key.get(), [&](const std::shared_ptr<const CertKey>& c) {
    std::lock_guard lock(mu_);
    if (c)
      challenges_[settings_.host] = c;
    else
      challenges_.erase(settings_.host);
  });
  if (!chain) return chain.error();
  // Cached as the key PEM followed by the chain, the same form LoadCache reads back.
  std::string pem = KeyToPEM(cert_key.get()) + *chain;
  auto ck = CertKey::FromPEM(pem);
  if (!ck) return ck.error().Wrap("issued certificate");
  // The file is replaced before cert_ changes, so a write failure leaves the new certificate
  // unused.
  if (auto st = ReplaceFile(CachePath(settings_, settings_.host), pem, 0600); !st) return st;
  std::lock_guard lock(mu_);
  cert_ = *ck;
  return Status();
}

}  // namespace wgbox::web
