#pragma once

// The per-call state of decryption and detached verification, and the rules that turn
// RNP's per-signature results into one verdict with its sentences.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <larkspine/mail/openpgp/message.hpp>

#include "rnp/ffi.hpp"

namespace larkspine::mail::openpgp::detail {

struct MessageCheckState {
  std::vector<std::string> warnings;
  std::optional<std::string> signing_key_fingerprint;
  int encryption_layers = 0;
  int signature_groups = 0;
  std::optional<int> aead_algorithm;
  std::optional<int> symmetric_algorithm;
  bool encrypted = false;
  SignatureStatus signature = SignatureStatus::Absent;
  ReferenceTime time;
  std::span<const KnownCertificate> known_certificates;
  std::optional<MailboxAddress> sender;
};

// Imports every known certificate (public parts) into `ffi`.
void offer_signer_certificates(Ffi& ffi, std::span<const KnownCertificate> known);

// Merges the signature results of one finished verify operation (one signature group).
void check_message_signatures(MessageCheckState& state, rnp_op_verify_t op);

// Text for a failed RNP call, by its result code only.
std::string summarize_openpgp_error(rnp_result_t rc);

}  // namespace larkspine::mail::openpgp::detail
