#include "imap_ops/folders.hpp"

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::desktop::mail_ops {

const imap::ImapListEntry* special_folder(const std::vector<imap::ImapListEntry>& listing, SpecialUse role,
                                          std::initializer_list<std::string_view> names) {
  for (const auto& entry : listing) {
    if (entry.special_use == role) return &entry;
  }
  for (const auto& entry : listing) {
    for (const std::string_view name : names) {
      if (ascii_iequals(entry.name, name)) return &entry;
    }
  }
  return nullptr;
}

}  // namespace larkspine::mail::desktop::mail_ops
