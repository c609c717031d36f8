// The PGP/MIME entity reader on arbitrary messages: envelope, fields, parameters, parts, merge.
#include <cstddef>
#include <cstdint>

#include <larkspine/mail/pgpmime/entity.hpp>

using namespace larkspine::mail::pgpmime;

// Returns 0 on every path: an input the reader refuses is an expected result, so only a crash or a
// sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes raw(data, size);
  (void)classify_pgp_mime(raw);
  auto split = split_envelope(raw);
  if (!split) return 0;
  auto fields = parse_header_lines(split->header_block);
  if (!fields) return 0;
  if (auto value = content_type_value(*fields)) {
    (void)media_type_of(*value);
    (void)content_type_param(*value, "protocol");
  }
  (void)canonicalize_line_endings(split->body);
  auto boundary = multipart_boundary(*fields);
  if (!boundary) return 0;
  auto parts = split_multipart(split->body, *boundary);
  if (!parts) return 0;
  // Each part is merged under the message's own fields, which runs the envelope and field readers
  // again on nested input.
  for (Bytes part : *parts) (void)merge_outer_headers(*fields, part);
  return 0;
}
