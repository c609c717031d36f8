/*
 * Declares the decoders under one signature, so that a single table can hold them. A decoder turns
 * the call's Args into a Prepared command, or into a text saying which argument is wrong; it runs
 * nothing itself. Those without arguments take Args too, to keep the signature. A definition whose
 * name differs from its declaration here still compiles and shows up only when linking.
 */
#pragma once

// The argument decoders of the built commands, one family per file; the
// registry's table names them.

#include <larkspine/mail/desktop/commands.hpp>

namespace larkspine::mail::desktop::commands::handlers {

using Decoded = std::expected<Prepared, std::string>;

// accounts.cpp
Decoded accounts_list(Args& args);
Decoded provider_preset(Args& args);
Decoded account_add(Args& args);
Decoded account_remove(Args& args);
Decoded mailboxes_list(Args& args);
Decoded mailbox_archive_name(Args& args);
// messages.cpp
Decoded messages_list(Args& args);
Decoded mailbox_sync(Args& args);
Decoded messages_search(Args& args);
// reading.cpp
Decoded message_get(Args& args);
// changes.cpp
Decoded message_set_flags(Args& args);
Decoded message_move(Args& args);
Decoded message_delete(Args& args);
// The bulk forms answer with a count, or a result object for deletes, where the single flag and
// move commands answer null.
Decoded messages_set_flags_bulk(Args& args);
Decoded messages_move_bulk(Args& args);
Decoded messages_delete_bulk(Args& args);
// attachments.cpp
Decoded attachment_suggested_name(Args& args);
Decoded attachment_get(Args& args);
Decoded attachment_save(Args& args);
// compose.cpp
Decoded message_save_draft(Args& args);
Decoded message_send(Args& args);
Decoded outbox_send_now(Args& args);
Decoded outbox_list(Args& args);
// settings.cpp
Decoded settings_get(Args& args);
Decoded settings_set(Args& args);
// applock.cpp
Decoded applock_status(Args& args);
Decoded applock_arm(Args& args);
Decoded applock_unlock(Args& args);
Decoded applock_lock(Args& args);
Decoded applock_disarm(Args& args);
Decoded applock_reset(Args& args);
Decoded applock_recovery_code(Args& args);
// pgp.cpp
Decoded pgp_import_peer_key(Args& args);
Decoded pgp_verify_peer_key(Args& args);
Decoded pgp_own_fingerprint(Args& args);

}  // namespace larkspine::mail::desktop::commands::handlers
