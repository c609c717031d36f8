/*
 * Builds a TlsTrust from a single caller-supplied PEM, so tests can trust their own CA.
 */
#include <larkspine/mail/policy/trust_for_testing.hpp>

#include "net/tls.hpp"

namespace larkspine::mail::policy {

TlsTrust TrustForTesting::only_anchor_for_testing(std::string_view ca_pem) {
  const std::string_view pems[] = {ca_pem};
  return TlsTrust(detail::make_client_context(pems));
}

}  // namespace larkspine::mail::policy
