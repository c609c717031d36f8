#pragma once

// Finding a folder of a given role in a LIST answer.

#include <larkspine/mail/core/flags.hpp>
#include <larkspine/mail/imap/runner.hpp>

#include <initializer_list>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop::mail_ops {

// The folder of `role`: the first entry the server marked with that special
// use, else the first whose name equals one of `names` in any ASCII case
// (callers name the usual folder names of servers that advertise no special
// use); null when there is neither.
[[nodiscard]] const imap::ImapListEntry* special_folder(const std::vector<imap::ImapListEntry>& listing,
                                                        SpecialUse role,
                                                        std::initializer_list<std::string_view> names = {});

}  // namespace larkspine::mail::desktop::mail_ops
