// Records the IMAP client shares with the mailbox store.
#pragma once

#include "larkspine/mail/store/mailboxes.hpp"
#include "larkspine/mail/store/messages.hpp"

namespace larkspine::mail::imap {

// The complete flag set of one message, as the message store keeps it.
using store::Flags;
// Special-use role of a mailbox, numbered as the store keeps it.
using store::SpecialUse;

}  // namespace larkspine::mail::imap
