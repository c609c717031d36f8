/*
 * Splits a buffer of OpenPGP packets into a flat list of headers, then sums up that list as the
 * shape of a certificate. walk_packets goes from packet to packet, taking the old or new header
 * format from the tag byte and handing new-format lengths to new_length. A failed bounds check
 * drops the whole result, so callers never see a partial list. The returned chunks are views into
 * the caller's bytes, which must outlive them.
 */
#include "packets/walker.hpp"

namespace larkspine::mail::openpgp::detail {
namespace {

struct Length {
  std::size_t header_bytes;
  std::size_t body_bytes;
  bool partial;
};

// New-format length octets starting at `at`.
std::optional<Length> new_length(std::span<const std::uint8_t> data, std::size_t at) {
  if (at >= data.size()) return std::nullopt;
  const std::uint8_t first = data[at];
  if (first < 192) return Length{1, first, false};
  // Two-octet form, which carries on where the one-octet form stops: 192 then 0 gives 192, and 223
  // then 255 gives 31 * 256 + 255 + 192 = 8383.
  if (first < 224) {
    if (at + 1 >= data.size()) return std::nullopt;
    return Length{2, (static_cast<std::size_t>(first - 192) << 8) + data[at + 1] + 192, false};
  }
  // Partial chunk sizes are powers of two held in the low five bits: 224 means 1 byte and 254
  // means 1 << 30.
  if (first < 255) return Length{1, std::size_t{1} << (first & 0x1F), true};
  if (at + 4 >= data.size()) return std::nullopt;
  const std::size_t n = (static_cast<std::size_t>(data[at + 1]) << 24) |
                        (static_cast<std::size_t>(data[at + 2]) << 16) | (static_cast<std::size_t>(data[at + 3]) << 8) |
                        data[at + 4];
  return Length{5, n, false};
}

}  // namespace

std::optional<std::vector<PacketHeader>> walk_packets(std::span<const std::uint8_t> data, std::size_t max_packets) {
  std::vector<PacketHeader> packets;
  std::size_t at = 0;
  while (at < data.size()) {
    // Tested before the next header is read, so exactly max_packets packets still pass.
    if (packets.size() >= max_packets) return std::nullopt;
    const std::uint8_t ctb = data[at];
    if ((ctb & 0x80) == 0) return std::nullopt;
    PacketHeader header;
    header.offset = at;
    std::size_t pos = at + 1;
    if (ctb & 0x40) {
      header.tag = ctb & 0x3F;
      auto length = new_length(data, pos);
      if (!length) return std::nullopt;
      pos += length->header_bytes;
      // new_length has already proved that the length octets are present, so pos is at most
      // data.size() and the subtraction cannot wrap. Comparing pos + body_bytes instead could
      // overflow.
      if (length->body_bytes > data.size() - pos) return std::nullopt;
      header.first_chunk = data.subspan(pos, length->body_bytes);
      header.partial = length->partial;
      pos += length->body_bytes;
      // Partial chunks continue until a chunk with a definite length.
      while (length->partial) {
        // Later chunks are stepped over but not recorded. Data that ends before the closing
        // definite length makes new_length fail, and the walk with it.
        length = new_length(data, pos);
        if (!length) return std::nullopt;
        pos += length->header_bytes;
        if (length->body_bytes > data.size() - pos) return std::nullopt;
        pos += length->body_bytes;
      }
    } else {
      header.tag = (ctb >> 2) & 0x0F;
      const int length_type = ctb & 0x03;
      if (length_type == 3) {
        // Indeterminate length: the packet runs to the end of the data.
        header.first_chunk = data.subspan(pos);
        pos = data.size();
      } else {
        const std::size_t octets = std::size_t{1} << length_type;
        if (octets > data.size() - pos) return std::nullopt;
        std::size_t n = 0;
        // Big-endian, so octets 01 02 give 258.
        for (std::size_t i = 0; i < octets; ++i) n = (n << 8) | data[pos + i];
        pos += octets;
        if (n > data.size() - pos) return std::nullopt;
        header.first_chunk = data.subspan(pos, n);
        pos += n;
      }
    }
    packets.push_back(header);
    at = pos;
  }
  return packets;
}

std::optional<CertificateShape> certificate_shape(std::span<const std::uint8_t> data) {
  // 256 KiB of input holds far fewer packets than this; the bound keeps the walk linear.
  auto packets = walk_packets(data, 1u << 16);
  // Empty input walks successfully to an empty list, so it has to be refused here before front()
  // is used.
  if (!packets || packets->empty()) return std::nullopt;
  const int first = packets->front().tag;
  if (first != kTagPublicKey && first != kTagSecretKey) return std::nullopt;
  CertificateShape shape;
  for (const PacketHeader& packet : *packets) {
    switch (packet.tag) {
      case kTagPublicKey:
      case kTagSecretKey:
        ++shape.primary_keys;
        break;
      case kTagPublicSubkey:
      case kTagSecretSubkey:
        ++shape.subkeys;
        break;
      case kTagUserId:
        ++shape.user_ids;
        break;
      default:
        break;
    }
    if (packet.tag == kTagSecretKey || packet.tag == kTagSecretSubkey) shape.secret_packets = true;
    const bool key_packet = packet.tag == kTagPublicKey || packet.tag == kTagSecretKey ||
                            packet.tag == kTagPublicSubkey || packet.tag == kTagSecretSubkey;
    // The first octet of a key body is its version. An empty first chunk has none to read and is
    // counted as old.
    if (key_packet && (packet.first_chunk.empty() || packet.first_chunk[0] < 4)) shape.old_key_version = true;
  }
  return shape;
}

}  // namespace larkspine::mail::openpgp::detail
