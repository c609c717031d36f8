/*
 * Builds the StorageFailure error for a failed keyring step, with advice that fits the keyring's
 * state. text_of supplies the problem and two remedies, and keyring_error picks one by the moment,
 * which callers pass directly or get from keyring_moment_of.
 */
#include "credentials/keyring_error.hpp"

#include <string>

namespace larkspine::mail::desktop {
namespace {

// The views point at string literals, so they stay valid after text_of returns. An empty problem
// means there is no specific advice.
struct KeyringText {
  std::string_view problem;
  std::string_view at_start;
  std::string_view while_running;
};

KeyringText text_of(KeyringState state) {
  switch (state) {
    case KeyringState::NoService:
      return {"No keyring service is running.", "Start your keyring, then start Quillpost again.",
              "Start your keyring, then try again."};
    case KeyringState::NotAnswering:
      return {"Your keyring does not answer.", "Restart your keyring, then start Quillpost again.",
              "Restart your keyring, then try again."};
    case KeyringState::NoDefaultCollection:
      return {"Your keyring has no default collection to keep passwords in.",
              "Create one or set one as the default, then start Quillpost again.",
              "Create one or set one as the default, then try again."};
    case KeyringState::Locked:
      return {"Your keyring is locked.", "Unlock it and start Quillpost again.", "Unlock it and try again."};
    case KeyringState::CreationTurnHeld:
      return {"Another Quillpost start is still setting up its keys.",
              "Let it finish or close it, then start Quillpost again.", "Let it finish or close it, then try again."};
    // Listed instead of a default label, so a compiler that checks enum switches can point out a
    // new state without text.
    case KeyringState::Unknown:
      break;
  }
  return {};
}

}  // namespace

KeyringMoment keyring_moment_of(std::string_view account_name) {
  return account_name == kDbMasterAccount ? KeyringMoment::AtStart : KeyringMoment::WhileRunning;
}

MailError keyring_error(std::string_view diagnostic, KeyringState state, KeyringMoment moment) {
  MailError error = with_diagnostic(new_mail_error(MailErrorKind::StorageFailure), diagnostic);
  const KeyringText text = text_of(state);
  // The error keeps its diagnostic and the kind's own texts.
  if (text.problem.empty()) return error;
  const std::string_view action = moment == KeyringMoment::AtStart ? text.at_start : text.while_running;
  // The remedy is kept alone as well as in the message: Locked while running gives "Unlock it and
  // try again." here and "Your keyring is locked. Unlock it and try again." below.
  error.recommended_action = std::string(action);
  return with_message(std::move(error), std::string(text.problem) + " " + std::string(action));
}

}  // namespace larkspine::mail::desktop
