#pragma once

// A bounded reader of top-level OpenPGP packet headers. It never recurses and never
// allocates more than one entry per packet; callers bound the input size first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace larkspine::mail::openpgp::detail {

enum PacketTag : int {
  kTagPkesk = 1,
  kTagSignature = 2,
  kTagSkesk = 3,
  kTagOnePassSignature = 4,
  kTagSecretKey = 5,
  kTagPublicKey = 6,
  kTagSecretSubkey = 7,
  kTagCompressed = 8,
  kTagSymmetricallyEncrypted = 9,
  kTagMarker = 10,
  kTagLiteral = 11,
  kTagTrust = 12,
  kTagUserId = 13,
  kTagPublicSubkey = 14,
  kTagUserAttribute = 17,
  kTagSeipd = 18,
  kTagMdc = 19,
  kTagAead = 20,
};

struct PacketHeader {
  int tag = 0;
  std::size_t offset = 0;
  // The first body chunk; the whole body when the length was not partial.
  std::span<const std::uint8_t> first_chunk;
  bool partial = false;
};

// Top-level packets in order; nullopt when a header or length runs past the end,
// or when more than `max_packets` are present.
std::optional<std::vector<PacketHeader>> walk_packets(std::span<const std::uint8_t> data, std::size_t max_packets);

struct CertificateShape {
  std::size_t primary_keys = 0;
  std::size_t user_ids = 0;
  std::size_t subkeys = 0;
  bool secret_packets = false;
  bool old_key_version = false;  // a v3 (or older) key packet
};

// Counts of a binary certificate; nullopt when it does not begin with a primary key packet
// or does not walk.
std::optional<CertificateShape> certificate_shape(std::span<const std::uint8_t> data);

}  // namespace larkspine::mail::openpgp::detail
