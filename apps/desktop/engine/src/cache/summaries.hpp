// Message summaries for the message list from the stored rows: when the
// server cannot be reached, and the local search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "model/messages.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/messages.hpp"

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// The summary of a stored row; `uid_validity` is the mailbox row's (0 when it has none).
[[nodiscard]] MessageSummary summary_from_record(const store::MessageRecord& record, std::uint32_t uid_validity);

// The stored summaries of a mailbox, newest received first; none when the
// mailbox is not known to the store or the read fails (logged).
[[nodiscard]] std::optional<std::vector<MessageSummary>> cached_message_summaries(
    const store::MessagesStore& messages, const store::MailboxesStore& mailboxes, const Uuid& account_id,
    std::string_view mailbox, std::uint32_t limit);

// The stored messages of the mailbox matching the query and filters, through
// the local search index; none when the mailbox is not known to the store.
[[nodiscard]] Result<std::optional<std::vector<MessageSummary>>> search_local_index(
    state::AppState& state, const Uuid& account_id, std::string_view mailbox, std::string_view query,
    const commands::SearchFilters& filters, std::uint32_t limit);

}  // namespace larkspine::mail::desktop
