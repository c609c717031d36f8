// Frames the input as the transport would (lines and the literals they
// announce), parses every complete response and puts it through what the
// command runner does with it: codes, LIST and FETCH conversion, capabilities.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "larkspine/mail/imap/capabilities.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "larkspine/mail/imap/response.hpp"
#include "larkspine/mail/imap/runner.hpp"

namespace {

using namespace larkspine::mail::imap;

void collect(Response& response, CommandResponses& collected) {
  if (auto list = capability_list_of(response)) (void)parse_capabilities(capability_strings(*list));
  if (auto* status = std::get_if<StatusResponse>(&response)) {
    if (status->code) apply_response_code(*status->code, collected);
  } else if (auto* entry = std::get_if<ListData>(&response)) {
    collected.list_entries.push_back(list_entry_from(std::move(*entry)));
  } else if (auto* fetch = std::get_if<FetchData>(&response)) {
    (void)header_block_of(fetch->item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ResponseAssembler assembler;
  CommandResponses collected;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos) break;
    auto literal = assembler.add_line(input.substr(0, newline + 1));
    input.remove_prefix(newline + 1);
    if (!literal) return 0;
    if (*literal) {
      if (**literal > input.size()) return 0;
      assembler.add_literal(input.substr(0, **literal));
      input.remove_prefix(**literal);
      continue;
    }
    const std::string raw = assembler.take();
    if (auto parsed = parse_response(raw)) collect(*parsed, collected);
  }
  return 0;
}
