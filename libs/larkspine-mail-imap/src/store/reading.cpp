#include <algorithm>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/imap/errors.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "larkspine/mail/imap/validate.hpp"
#include "transport/imap_connection.hpp"

namespace larkspine::mail::imap {

namespace {

constexpr std::string_view kLogTarget = "larkspine_mail_imap::store";

std::unexpected<MailError> fail(MailError error) {
  log::warn(kLogTarget, error.diagnostic.value_or(""), {{"kind", std::string(kind_name(error.code))}});
  return std::unexpected(std::move(error));
}

bool is_whole(const FetchedSection& section) {
  return section.section.path.empty() && section.section.part == SectionSpec::Part::Whole;
}

bool is_header(const FetchedSection& section) {
  return section.section.path.empty() && section.section.part == SectionSpec::Part::Header;
}

}  // namespace

asio::awaitable<Result<std::string>> mailbox_argument(ImapSession& session, std::string_view name) {
  auto wire = validate_mailbox_name(name, session.utf8_enabled);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  if (is_ascii(name) || session.utf8_enabled || !session.capabilities.utf8_accept) {
    co_return imap_quoted_string(*wire);
  }
  // RFC 6855: UTF-8 names only once the server accepted ENABLE UTF8=ACCEPT.
  ImapConnection& connection = session.connection();
  const policy::Clock::time_point deadline = policy::deadline_after(session.operation_timeout);
  auto tag = co_await connection.send_command("ENABLE UTF8=ACCEPT", deadline);
  if (!tag) co_return fail(stream_failure_error(tag.error(), "enable"));
  bool enabled = false;
  for (std::size_t responses = 0;; ++responses) {
    if (responses >= kMaxResponsesPerCommand) {
      co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.enable.too_many_responses"));
    }
    auto response = co_await connection.read_response(deadline);
    if (!response) co_return fail(stream_failure_error(response.error(), "enable"));
    if (const auto* other = std::get_if<OtherData>(&*response); other && other->name == "ENABLED") {
      std::string listed = other->text;
      for (char& c : listed) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      enabled = enabled || listed.find("UTF8=ACCEPT") != std::string::npos;
      continue;
    }
    const auto* status = std::get_if<StatusResponse>(&*response);
    if (status == nullptr || !status->tag || *status->tag != *tag) continue;
    break;  // a refused ENABLE leaves modified UTF-7
  }
  session.utf8_enabled = enabled;
  if (enabled) co_return imap_quoted_string(name);
  co_return imap_quoted_string(*wire);
}

asio::awaitable<Result<MailboxStatus>> select_mailbox(ImapSession& session, std::string name) {
  if (auto open = ensure_session_open(session); !open) co_return fail(std::move(open.error()));
  auto quoted = co_await mailbox_argument(session, name);
  if (!quoted) co_return fail(std::move(quoted.error()));
  auto responses = co_await run_imap_command(session, "SELECT " + *quoted, "select",
                                             MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!responses) {
    session.selection.reset();
    co_return std::unexpected(std::move(responses.error()));
  }
  if (!responses->uid_validity) {
    session.selection.reset();
    co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.select.no_uidvalidity"));
  }
  const std::uint32_t uid_validity = *responses->uid_validity;
  bool reset = false;
  if (auto seen = session.uid_validity_seen.find(name); seen != session.uid_validity_seen.end()) {
    reset = seen->second != uid_validity;
  }
  session.uid_validity_seen[name] = uid_validity;
  session.selection = SelectedMailbox{name, uid_validity, reset, responses->read_only};
  co_return MailboxStatus{uid_validity, responses->uid_next.value_or(0), responses->exists,
                          responses->highest_modseq};
}

asio::awaitable<Result<std::vector<ImapListEntry>>> list(ImapSession& session) {
  if (auto open = ensure_session_open(session); !open) co_return fail(std::move(open.error()));
  auto responses = co_await run_imap_command(session, "LIST \"\" \"*\"", "list", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return std::move(responses->list_entries);
}

std::string header_block_of(const FetchedItem& item) {
  const FetchedSection* source = nullptr;
  for (const FetchedSection& section : item.sections) {
    if (is_header(section)) {
      source = &section;
      break;
    }
  }
  if (source == nullptr) {
    for (const FetchedSection& section : item.sections) {
      if (is_whole(section)) {
        source = &section;
        break;
      }
    }
  }
  if (source == nullptr) return {};
  const std::string_view window = std::string_view(source->data).substr(0, kMaxHeaderBlockBytes);
  if (const std::size_t crlf = window.find("\r\n\r\n"); crlf != std::string_view::npos) {
    return std::string(window.substr(0, crlf + 4));
  }
  if (const std::size_t lf = window.find("\n\n"); lf != std::string_view::npos) {
    return std::string(window.substr(0, lf + 2));
  }
  return std::string(window);
}

asio::awaitable<Result<std::vector<FetchedMetadata>>> fetch_metadata(ImapSession& session, std::uint32_t first,
                                                                     std::optional<std::uint32_t> last,
                                                                     std::optional<std::uint64_t> changed_since) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto range = validate_uid_range(first, last);
  if (!range) co_return fail(std::move(range.error()));
  std::string command = "UID FETCH " + *range + " (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER]";
  if (session.capabilities.condstore) command += " MODSEQ";
  command += ')';
  if (session.capabilities.condstore && changed_since) {
    command += " (CHANGEDSINCE " + std::to_string(*changed_since) + ")";
  }
  auto responses = co_await run_imap_command(session, command, "fetch_metadata", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  std::vector<FetchedMetadata> out;
  out.reserve(responses->fetches.size());
  for (FetchedItem& item : responses->fetches) {
    if (!item.uid) continue;
    FetchedMetadata metadata;
    metadata.header = header_block_of(item);
    metadata.uid = *item.uid;
    metadata.size = item.size.value_or(0);
    metadata.internal_date = item.internal_date;
    metadata.modseq = item.modseq;
    metadata.flags = std::move(item.flags);
    out.push_back(std::move(metadata));
  }
  co_return out;
}

asio::awaitable<Result<FetchedItem>> fetch_body_chunk(ImapSession& session, std::uint32_t uid, std::string items,
                                                      std::string operation, std::chrono::milliseconds timeout) {
  auto wire_uid = validate_uid(uid);
  if (!wire_uid) co_return fail(std::move(wire_uid.error()));
  auto responses = co_await run_imap_command(session, "UID FETCH " + *wire_uid + " " + items, operation,
                                             MailErrorKind::MailboxStateInvalid, timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  for (FetchedItem& item : responses->fetches) {
    if (item.uid == uid) co_return std::move(item);
  }
  co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap." + operation + ".uid_not_returned"));
}

asio::awaitable<Result<std::string>> fetch_body(ImapSession& session, std::uint32_t uid) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto probe = co_await fetch_body_chunk(session, uid, "(UID RFC822.SIZE)", "fetch_body_size",
                                         session.operation_timeout);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (!probe->size) co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.size_not_returned"));
  const std::size_t size = *probe->size;
  if (size > kMaxMessageBytes) {
    co_return fail(imap_error(MailErrorKind::MimeLimitExceeded, "imap.fetch_body.over_max_message_bytes"));
  }
  if (size == 0) co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.empty_message"));
  std::string body;
  body.reserve(size);
  while (body.size() < size) {
    const std::size_t received = body.size();
    const std::size_t count = std::min(size - received, kBodyChunkBytes);
    auto piece = co_await fetch_body_chunk(
        session, uid, "(UID BODY.PEEK[]<" + std::to_string(received) + "." + std::to_string(count) + ">)",
        "fetch_body_chunk", session.body_chunk_timeout);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    FetchedSection* section = nullptr;
    for (FetchedSection& candidate : piece->sections) {
      if (is_whole(candidate)) {
        section = &candidate;
        break;
      }
    }
    if (section == nullptr) {
      co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.no_body_returned"));
    }
    if (!section->origin) {
      if (received == 0 && section->data.size() == size) co_return std::move(section->data);
      co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.partial_origin_missing"));
    }
    if (*section->origin != received) {
      co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.partial_origin_mismatch"));
    }
    if (section->data.empty() || section->data.size() > size - received) {
      co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.partial_size_invalid"));
    }
    body.append(section->data);
  }
  co_return body;
}

asio::awaitable<Result<std::vector<std::uint32_t>>> search_text(ImapSession& session, std::string text) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto command = search_command(text);
  if (!command) co_return fail(std::move(command.error()));
  auto responses = co_await run_imap_command(session, *command, "search", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return std::move(responses->search_uids);
}

asio::awaitable<Result<void>> logout(ImapSession& session) {
  if (session.closed) co_return Result<void>{};
  session.closed = true;
  session.selection.reset();
  auto responses = co_await run_imap_command(session, "LOGOUT", "logout", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return Result<void>{};
}

}  // namespace larkspine::mail::imap
