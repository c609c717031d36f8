/*
 * Produces the armoured OpenPGP output for sending: a detached signature, or an encrypted message
 * that may also be signed. Both paths build a keyring for the given time, look up keys by
 * fingerprint, configure an RNP operation, execute it and then finish the output, in that order.
 * The signing path parses its own result again to learn the hash algorithm used. The encryption
 * path checks each recipient key again before use and collects the armour through a callback
 * straight into the returned string.
 */
#include <larkspine/mail/openpgp/write.hpp>

#include <larkspine/mail/core/text.hpp>

#include "keys/analysis.hpp"
#include "keys/errors.hpp"
#include "packets/walker.hpp"
#include "rnp/ffi.hpp"

namespace larkspine::mail::openpgp {
namespace {

using detail::fail;

// Owns an output that RNP keeps in its own memory; used for signatures, which are small.
struct MemoryOutput {
  rnp_output_t out = nullptr;
  ~MemoryOutput() { rnp_output_destroy(out); }
  std::string text() const {
    std::uint8_t* buf = nullptr;
    size_t len = 0;
    // With false RNP lends its buffer instead of copying it, so the bytes are copied into a string
    // here and stay valid after the output is destroyed. A failed call gives an empty string.
    if (rnp_output_memory_get_buf(out, &buf, &len, false) != RNP_SUCCESS || buf == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(buf), len);
  }
};

// An output that appends what RNP writes to a string, so a large message is
// not held a second time in RNP's own buffer.
struct StringOutput {
  rnp_output_t out = nullptr;
  std::string text;
  ~StringOutput() { rnp_output_destroy(out); }
  static bool write(void* context, const void* buf, size_t len) {
    static_cast<StringOutput*>(context)->text.append(static_cast<const char*>(buf), len);
    return true;
  }
  // RNP keeps the address of this object as the callback context, so the object must not be copied
  // or moved between open and the destruction of out.
  bool open() { return rnp_output_to_callback(&out, &StringOutput::write, nullptr, this) == RNP_SUCCESS; }
};

struct SignOp {
  rnp_op_sign_t op = nullptr;
  ~SignOp() { rnp_op_sign_destroy(op); }
};

struct EncryptOp {
  rnp_op_encrypt_t op = nullptr;
  ~EncryptOp() { rnp_op_encrypt_destroy(op); }
};

// The hash algorithm of the first signature packet (v3 or v4 layout).
std::optional<int> first_signature_hash(std::span<const std::uint8_t> binary) {
  // There are three outcomes: no value if the packets cannot be walked, -1 if there is no
  // signature packet or the first one has another layout, and otherwise the hash number.
  const auto packets = detail::walk_packets(binary, 64);
  if (!packets) return std::nullopt;
  for (const detail::PacketHeader& p : *packets) {
    if (p.tag != detail::kTagSignature) continue;
    const auto body = p.first_chunk;
    // A v4 body starts with version, type, key algorithm and hash, so the hash is at offset 3. In
    // v3 it comes after version, length, type, 4 time bytes, 8 key ID bytes and the key algorithm:
    // 1+1+1+4+8+1 puts it at offset 16. The size tests keep both reads inside the first chunk.
    if (body.size() >= 4 && body[0] == 4) return body[3];
    if (body.size() >= 17 && body[0] == 3) return body[16];
    return -1;
  }
  return -1;
}

}  // namespace

Result<ArmoredSignature> sign_detached_armored(const SigningKeyPair& signer, std::span<const std::uint8_t> payload,
                                               ReferenceTime time) {
  auto ffi = detail::load_certificate(signer.certificate, time);
  if (!ffi) return fail(MailErrorKind::Internal, "signer construction failed");
  detail::KeyHandle key = ffi->locate_fingerprint(signer.key_fingerprint);
  if (!key) return fail(MailErrorKind::Internal, "signer construction failed");
  auto input = detail::Input::from_memory(payload);
  MemoryOutput output;
  if (!input || rnp_output_to_memory(&output.out, 0) != RNP_SUCCESS) {
    return fail(MailErrorKind::Internal, "armor writer construction failed");
  }
  // Declared after the input and output, so the operation is released before the streams it works
  // on.
  SignOp sign;
  if (rnp_op_sign_detached_create(&sign.op, ffi->get(), input->get(), output.out) != RNP_SUCCESS) {
    return fail(MailErrorKind::Internal, "signer construction failed");
  }
  if (rnp_op_sign_add_signature(sign.op, key.get(), nullptr) != RNP_SUCCESS) {
    return fail(MailErrorKind::Internal, "detached signer build failed");
  }
  if (rnp_op_sign_set_armor(sign.op, true) != RNP_SUCCESS) {
    return fail(MailErrorKind::Internal, "armor writer construction failed");
  }
  if (rnp_op_sign_execute(sign.op) != RNP_SUCCESS)
    return fail(MailErrorKind::Internal, "writing payload to signer failed");
  // The output must be finished before text() reads it, so that the armour is complete.
  if (rnp_output_finish(output.out) != RNP_SUCCESS) {
    return fail(MailErrorKind::Internal, "finalising the detached signature failed");
  }
  std::string armored = output.text();
  if (!is_valid_utf8(armored)) return fail(MailErrorKind::Internal, "armored signature was not UTF-8");
  // The hash number is read back from the signature just written, so the value returned next to
  // the armour describes the actual packet and not an assumed default.
  const auto binary = detail::dearmor_if_needed(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size()));
  if (!binary) return fail(MailErrorKind::Internal, "could not re-read the signature just produced");
  const auto hash = first_signature_hash(*binary);
  if (!hash) return fail(MailErrorKind::Internal, "could not re-read the signature just produced");
  // The negative marker from first_signature_hash becomes an error here, so callers never receive
  // it as an algorithm number.
  if (*hash < 0) return fail(MailErrorKind::Internal, "produced signature contains no signature packet");
  return ArmoredSignature{std::move(armored), *hash};
}

Result<std::string> encrypt_armored(std::span<const std::uint8_t> plaintext, std::span<const EncryptionTarget> targets,
                                    const SigningKeyPair* signer, ReferenceTime time) {
  auto ffi = detail::Ffi::create(time);
  if (!ffi) return fail(MailErrorKind::Internal, "encryptor construction failed");
  // The handles are declared after the keyring, so they are released before it.
  std::vector<detail::KeyHandle> keys;
  for (const EncryptionTarget& target : targets) {
    ffi->import_keys(target.certificate->packets(), false);
    // Look the chosen key up again among the keys the policy accepts at this time.
    const auto info = detail::analyze_certificate(*ffi, target.certificate->fingerprint(), time, openpgp_policy());
    // Stays false when the analysis fails or the fingerprint is not among its keys, so both cases
    // end in the same error as a lost binding. One failing target stops the whole message; no
    // recipient is silently dropped.
    bool still_bound = false;
    if (info) {
      for (const detail::KeyInfo& k : info->keys) {
        if (k.fingerprint == target.key_fingerprint && k.bound) still_bound = true;
      }
    }
    detail::KeyHandle key = still_bound ? ffi->locate_fingerprint(target.key_fingerprint) : detail::KeyHandle();
    if (!key) {
      return fail(MailErrorKind::EncryptionKeyMissing, "selected encryption key lost its binding during the send");
    }
    keys.push_back(std::move(key));
  }
  detail::KeyHandle signing_key;
  // A null signer means the message is encrypted without a signature; signing_key then stays empty
  // and the signature step below is skipped.
  if (signer != nullptr) {
    if (ffi->import_keys(signer->certificate.packets(), true) != RNP_SUCCESS) {
      return fail(MailErrorKind::Internal, "signer construction failed");
    }
    signing_key = ffi->locate_fingerprint(signer->key_fingerprint);
    if (!signing_key) return fail(MailErrorKind::Internal, "signer construction failed");
  }
  auto input = detail::Input::from_memory(plaintext);
  // Each 48 bytes of input become 64 Base64 characters, and 66 leaves two for the line end. For
  // 1,048,576 bytes and one target that is 21,845 * 66 + 32,768 = 1,474,538 bytes. It is only a
  // reservation to avoid regrowth; the string can still grow past it.
  StringOutput output;
  // The armour: Base64 of the packets in 64-character lines, and room for
  // the key and signature packets.
  output.text.reserve(plaintext.size() / 48 * 66 + 16384 * (targets.size() + 1));
  if (!input || !output.open()) {
    return fail(MailErrorKind::Internal, "armor writer construction failed");
  }
  EncryptOp encrypt;
  if (rnp_op_encrypt_create(&encrypt.op, ffi->get(), input->get(), output.out) != RNP_SUCCESS ||
      rnp_op_encrypt_set_armor(encrypt.op, true) != RNP_SUCCESS) {
    return fail(MailErrorKind::Internal, "encryptor construction failed");
  }
  // Each recipient is added to the same operation, so one ciphertext serves them all.
  for (const detail::KeyHandle& key : keys) {
    if (rnp_op_encrypt_add_recipient(encrypt.op, key.get()) != RNP_SUCCESS) {
      return fail(MailErrorKind::Internal, "encryptor construction failed");
    }
  }
  // SEIPD v1 with MDC and no compression layer; RNP's draft AEAD packets are never written.
  if (rnp_op_encrypt_set_aead(encrypt.op, "None") != RNP_SUCCESS ||
      rnp_op_encrypt_set_compression(encrypt.op, "Uncompressed", 0) != RNP_SUCCESS) {
    return fail(MailErrorKind::Internal, "encryptor construction failed");
  }
  if (signing_key) {
    if (rnp_op_encrypt_add_signature(encrypt.op, signing_key.get(), nullptr) != RNP_SUCCESS) {
      return fail(MailErrorKind::Internal, "signer build failed");
    }
  }
  // During this call RNP passes the armour to StringOutput::write, which appends it to
  // output.text.
  if (rnp_op_encrypt_execute(encrypt.op) != RNP_SUCCESS)
    return fail(MailErrorKind::Internal, "writing plaintext failed");
  if (rnp_output_finish(output.out) != RNP_SUCCESS) {
    return fail(MailErrorKind::Internal, "finalising the encrypted message failed");
  }
  // The output is closed before its string is moved away, so no callback can write to text
  // afterwards. Setting out to null keeps the destructor from destroying the same handle twice.
  rnp_output_destroy(output.out);
  output.out = nullptr;
  std::string armored = std::move(output.text);
  if (!is_valid_utf8(armored)) return fail(MailErrorKind::Internal, "armored output was not UTF-8");
  return armored;
}

}  // namespace larkspine::mail::openpgp
