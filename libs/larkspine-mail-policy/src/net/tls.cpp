/*
 * Builds the OpenSSL client context that trusts a given list of PEM roots, sorts verification
 * results into certificate outcomes, and checks host names for TLS use. The three functions share
 * no state. A failed context build is reported as a null pointer, whether OpenSSL returned an
 * error or asio threw.
 */
#include "net/tls.hpp"

#include <asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace larkspine::mail::policy::detail {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Reports whether at least one certificate went into the store; a text that does not parse is
// passed over, so one bad entry does not spoil the others.
bool add_pems(X509_STORE* store, std::span<const std::string_view> pems) {
  std::size_t added = 0;
  for (const auto pem : pems) {
    // The BIO reads the caller's bytes in place, so the text must stay alive through the loop. The
    // explicit size matters because a string_view need not end in a zero byte.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
      continue;
    }
    // One text may hold several certificates; each read goes on where the last one stopped.
    while (true) {
      std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) {
        break;
      }
      // The store takes its own reference, so the unique_ptr still has to release this one.
      if (X509_STORE_add_cert(store, cert.get()) == 1) {
        ++added;
      }
    }
  }
  ERR_clear_error();  // the end of each PEM text leaves a "no start line" error behind
  return added > 0;
}

}  // namespace

std::shared_ptr<asio::ssl::context> make_client_context(std::span<const std::string_view> anchor_pems) {
  try {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* raw = context->native_handle();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) {
      return nullptr;
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
      return nullptr;
    }
    // Until SSL_CTX_set_cert_store the store belongs to this function, so a failure here must free
    // it by hand; after that call the context frees it.
    if (!add_pems(store, anchor_pems)) {
      X509_STORE_free(store);
      return nullptr;
    }
    SSL_CTX_set_cert_store(raw, store);  // takes ownership
    SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
  } catch (const std::exception&) {
    return nullptr;
  }
}

CertificateOutcome certificate_outcome(long verify_result) {
  switch (verify_result) {
    case X509_V_OK:
      return CertificateOutcome::None;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertificateOutcome::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertificateOutcome::NotYetValid;
    case X509_V_ERR_CERT_REVOKED:
      return CertificateOutcome::Revoked;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CertificateOutcome::UntrustedRoot;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateOutcome::HostnameMismatch;
    default:
      return CertificateOutcome::Other;
  }
}

// Walks the name once, counting the bytes of the current label. The final dot goes first and does
// not count towards the 253: "a." passes as "a", while "a.." leaves "a." and fails on its empty
// last label.
bool is_tls_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t label_length = 0;
  char previous = '.';
  for (const char c : name) {
    if (c == '.') {
      // A dot closes a label, which may be neither empty nor end in '-': "a..b" and "a-.b" both
      // stop here. The last label has no dot after it, so the return statement repeats the test.
      if (label_length == 0 || previous == '-') {
        return false;
      }
      label_length = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') {
        return false;
      }
      if (c == '-' && label_length == 0) {
        return false;
      }
      if (++label_length > 63) {
        return false;
      }
    }
    previous = c;
  }
  return label_length > 0 && previous != '-';
}

}  // namespace larkspine::mail::policy::detail
