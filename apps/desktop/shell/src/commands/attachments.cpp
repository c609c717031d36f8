/*
 * Suggests a file name for an attachment: the handler decodes the name, the body passes it through
 * safe_attachment_filename, and text_to_json is given to write the result. A missing or wrongly
 * typed name is refused before a body is made.
 */
#include "larkspine/mail/desktop/commands/attachments.hpp"

#include <larkspine/mail/desktop/wire/common.hpp>
#include <larkspine/mail/mime/filename.hpp>

#include "handlers.hpp"

namespace larkspine::mail::desktop::commands {

Result<std::string> attachment_suggested_name(CommandContext&, SuggestedNameInput input) {
  return mime::safe_attachment_filename(input.name).name;
}

namespace handlers {

Decoded attachment_suggested_name(Args& args) {
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());
  return make_body(commands::attachment_suggested_name, SuggestedNameInput{std::move(*name)}, text_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
