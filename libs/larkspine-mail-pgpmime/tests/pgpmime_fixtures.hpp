#pragma once

#include <string>

#include <larkspine/mail/mime/build.hpp>
#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/pgpmime/entity.hpp>

#include "fixtures.hpp"

namespace larkspine::mail::pgpmime::testing {

using namespace openpgp::testing;

// "ours" (unlocked) with Alice on record under the given trust.
openpgp::AccountPgpEngine our_engine(openpgp::PeerTrust alice_trust);
// Alice's side, with "ours" on record under the given trust.
openpgp::AccountPgpEngine alice_engine(openpgp::PeerTrust ours_trust);
mime::OutgoingMessage message_to_alice(const std::string& body_text = "Hello Alice,\nsee you soon.\n");

std::string armored_message(const std::string& fixture);
// A multipart/encrypted message around an armoured OpenPGP message.
std::string encrypted_mime(const std::string& from, const std::string& armored, const std::string& extra_headers = "");
// A multipart/signed message around an entity and a signature block.
std::string signed_mime(const std::string& from, const std::string& entity, const std::string& signature,
                        const std::string& signature_type = "application/pgp-signature",
                        const std::string& extra_headers = "");

}  // namespace larkspine::mail::pgpmime::testing
