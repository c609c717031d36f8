/*
 * Checks a detached signature block against its payload and sums up the outcome. A blank block is
 * a normal result with status Absent, whereas a block that holds something other than signature
 * packets is an error. The accepted block goes to RNP with a keyring filled from the known
 * certificates alone, and the shared check state collects the verdict, fingerprint and warnings. A
 * bad signature is therefore reported in the summary, and an error is returned only when no
 * signature could be examined at all.
 */
#include <larkspine/mail/openpgp/message.hpp>

#include <algorithm>

#include "keys/errors.hpp"
#include "message/check.hpp"
#include "packets/walker.hpp"

namespace larkspine::mail::openpgp {
namespace {

using detail::fail;

// An empty span also counts as blank, because all_of is true when there are no elements.
bool blank(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r'; });
}

// The text depends on the result code alone and is cut to the 512 limit.
MailError map_verification_error(rnp_result_t rc) {
  return detail::pgp_error(
      MailErrorKind::SignatureInvalid,
      truncate_with_ellipsis("detached verification failed: " + detail::summarize_openpgp_error(rc), 512));
}

// Declared after the keyring and both inputs in its caller, so the operation is destroyed before
// they are.
struct VerifyOp {
  rnp_op_verify_t op = nullptr;
  ~VerifyOp() { rnp_op_verify_destroy(op); }
};

}  // namespace

Result<SignatureSummary> verify_detached_signature(std::span<const std::uint8_t> payload,
                                                   std::span<const std::uint8_t> signature_block,
                                                   std::span<const KnownCertificate> known_certificates,
                                                   const std::optional<MailboxAddress>& sender, ReferenceTime time) {
  // Comes before the size check, so a message without a signature gets its Absent summary even
  // when the payload is over the bound.
  if (blank(signature_block)) {
    return SignatureSummary{{"No signature was present, so the sender of this message is unverified."},
                            std::nullopt,
                            std::nullopt,
                            SignatureStatus::Absent};
  }
  if (signature_block.size() > kMaxMessageBytes || payload.size() > kMaxMessageBytes) {
    return fail(MailErrorKind::MimeLimitExceeded, "signature or payload exceeds the message size bound");
  }
  constexpr std::string_view kNotSignatures = "signature block did not parse as an OpenPGP signature";
  // The block must hold signature packets and nothing else.
  auto binary = detail::dearmor_if_needed(signature_block);
  if (!binary || binary->empty()) return fail(MailErrorKind::SignatureInvalid, kNotSignatures);
  // One foreign packet among the signatures is enough to refuse the whole block. An empty packet
  // list needs its own test, since all_of would accept it.
  const auto packets = detail::walk_packets(*binary, 4096);
  if (!packets || packets->empty() || !std::all_of(packets->begin(), packets->end(), [](const detail::PacketHeader& p) {
        return p.tag == detail::kTagSignature;
      })) {
    return fail(MailErrorKind::SignatureInvalid, kNotSignatures);
  }

  detail::MessageCheckState state{};
  state.time = time;
  state.known_certificates = known_certificates;
  state.sender = sender;
  auto ffi = detail::Ffi::create(time);
  if (!ffi) return fail(MailErrorKind::Internal, "openpgp keyring could not be created");
  detail::offer_signer_certificates(*ffi, known_certificates);
  auto data = detail::Input::from_memory(payload);
  // This input reads from the dearmoured bytes and not from the caller's block, so binary must
  // stay in scope until the operation has run.
  auto signature = detail::Input::from_memory(*binary);
  if (!data || !signature) return fail(MailErrorKind::Internal, "openpgp stream could not be set up");
  VerifyOp verify;
  if (rnp_op_verify_detached_create(&verify.op, ffi->get(), data->get(), signature->get()) != RNP_SUCCESS) {
    return fail(MailErrorKind::SignatureInvalid, kNotSignatures);
  }
  const rnp_result_t rc = rnp_op_verify_execute(verify.op);
  std::size_t count = 0;
  rnp_op_verify_get_signature_count(verify.op, &count);
  // A failure code with signatures present is not an error here. With one bad signature count is 1
  // and the check below gives the verdict; with count 0 there is nothing to judge, and the code
  // becomes the error.
  if (rc != RNP_SUCCESS && count == 0) return std::unexpected(map_verification_error(rc));
  detail::check_message_signatures(state, verify.op);

  SignatureSummary summary{std::move(state.warnings), state.signing_key_fingerprint, std::nullopt, state.signature};
  // The block can hold signature packets and still end as Absent if the check leaves the initial
  // status in place. The notice then follows the warnings already collected.
  if (summary.signature == SignatureStatus::Absent) {
    summary.warnings.emplace_back("No signature was present, so the sender is unverified.");
  }
  return summary;
}

Result<SignatureSummary> verify_detached_signature_now(std::span<const std::uint8_t> payload,
                                                       std::span<const std::uint8_t> signature_block,
                                                       std::span<const KnownCertificate> known_certificates,
                                                       const std::optional<MailboxAddress>& sender) {
  // Takes the current time once and uses it for the whole check.
  return verify_detached_signature(payload, signature_block, known_certificates, sender, reference_now());
}

}  // namespace larkspine::mail::openpgp
