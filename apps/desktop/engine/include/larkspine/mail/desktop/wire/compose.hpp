#pragma once

// The compose and outbox commands on the wire: the `compose` argument read
// into the form, and the send report, the saved draft and the outbox rows as
// the frontend reads them.

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/model/send.hpp>
#include <larkspine/mail/desktop/wire/args.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <expected>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// The `compose` argument: an object, or an array in declared order with
// trailing optional values left out. Unknown keys are ignored; the error is
// the reader's text (the caller names the command and the key). Kept
// attachment bytes are standard Base64 text or an array of integers 0 to 255.
[[nodiscard]] std::expected<ComposeInput, std::string> read_compose_input(const json::Json& value);
// The commands' `compose` object.
[[nodiscard]] std::expected<ComposeInput, std::string> read_compose(commands::Args& args);

[[nodiscard]] std::string send_report_to_json(const SendOutcome& outcome);
[[nodiscard]] std::string saved_draft_to_json(const SavedDraft& draft);

// The compact camelCase rows: id, status, recipients, attempts, nextAttemptAt, lastError, createdAt.
[[nodiscard]] std::string outbox_rows_to_json(const std::vector<store::OutboxEntry>& rows);

}  // namespace larkspine::mail::desktop
