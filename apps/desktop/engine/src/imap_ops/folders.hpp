#pragma once

// Finding a folder of a given role in a LIST answer, and the Trash and
// Archive folders picked that way.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/flags.hpp>
#include <larkspine/mail/imap/runner.hpp>
#include <larkspine/mail/imap/session.hpp>

#include <asio/awaitable.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {

namespace imap_ops {

// The folder of `role`: the first entry the server marked with that special
// use, else the first whose name equals one of `names` in any ASCII case
// (callers name the usual folder names of servers that advertise no special
// use); null when there is neither.
[[nodiscard]] const imap::ImapListEntry* special_folder(const std::vector<imap::ImapListEntry>& listing,
                                                        SpecialUse role,
                                                        std::initializer_list<std::string_view> names = {});

}  // namespace imap_ops

// The Trash folder of a listing: the first \Trash, else the first named
// "trash" or "deleted items" in any ASCII case; or none.
[[nodiscard]] std::optional<std::string> trash_mailbox_name(const std::vector<imap::ImapListEntry>& listing);
// The Archive folder of a listing: the first \Archive, else the first named
// "archive" in any ASCII case; or none.
[[nodiscard]] std::optional<std::string> archive_mailbox_name(const std::vector<imap::ImapListEntry>& listing);
// LIST on the caller's open session, then trash_mailbox_name.
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> find_special_use_mailbox(imap::ImapSession& session);

}  // namespace larkspine::mail::desktop
