/*
 * Builds a throwaway certificate authority in memory and issues P-256 leaf certificates, handing
 * keys and certificates out as PEM text. The constructor makes the self-signed CA and stores it as
 * a PEM pair in ca_; issue() parses that pair again on each call, so no OpenSSL object is shared
 * between calls. Both follow the same path: fresh key, unsigned body from new_cert(), issuer name,
 * extensions, then the signature. Failures that reach check() surface as std::runtime_error.
 */
#include <larkspine/mail/policy/test_pki.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace larkspine::mail::policy::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test pki: ") + what);
  }
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  char* data = nullptr;
  // The memory BIO still owns these bytes, so they must be copied into the string before bio is
  // destroyed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "cert pem");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Key key_from_pem(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

Cert cert_from_pem(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read cert");
  return cert;
}

// Parses value in OpenSSL's configuration syntax, for example "critical,CA:TRUE". The context
// supplies the certificates that some values are computed from: "hash" digests the subject's
// public key, so the key must already be set on cert.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Position -1 appends. The certificate takes its own copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* subject_key, const std::string& common_name, std::chrono::seconds not_before,
              std::chrono::seconds not_after) {
  // Gives each certificate in the process its own serial: 1000, then 1001, and so on, even when
  // threads issue at once.
  static std::atomic<long> serial{1000};
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Both limits are offsets from the current time; -86400 puts the start one day in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

TestPki::TestPki() {
  Key key = new_key();
  Cert cert = new_cert(key.get(), "Larkspine Test CA", std::chrono::seconds(-86400), std::chrono::seconds(86400 * 30));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature length, hence the test for more than zero. It covers the names
  // and extensions, so nothing may change after it.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign ca");
  ca_ = {to_pem(key.get()), to_pem(cert.get())};
}

KeyAndCert TestPki::issue(const LeafOptions& options) const {
  Key key = new_key();
  Cert cert = new_cert(key.get(), options.dns_names.empty() ? "test" : options.dns_names.front(), options.not_before,
                       options.not_after);
  Key ca_key = key_from_pem(ca_.key_pem);
  Cert ca_cert = cert_from_pem(ca_.cert_pem);
  // Self-signing takes two switches that must agree: the issuer here and the signing key below.
  X509* issuer = options.self_signed ? cert.get() : ca_cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  // Names {"a", "b"} and one address x become "DNS:a,DNS:b,IP:x". With neither, the extension is
  // left out, since there would be nothing to parse.
  std::string sans;
  for (const auto& dns : options.dns_names) {
    sans += (sans.empty() ? "" : ",") + std::string("DNS:") + dns;
  }
  for (const auto& ip : options.ip_addresses) {
    sans += (sans.empty() ? "" : ",") + std::string("IP:") + ip;
  }
  if (!sans.empty()) {
    add_extension(cert.get(), issuer, NID_subject_alt_name, sans);
  }
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert.get(), options.self_signed ? key.get() : ca_key.get(), EVP_sha256()) > 0, "sign leaf");
  return {to_pem(key.get()), to_pem(cert.get())};
}

}  // namespace larkspine::mail::policy::testing
