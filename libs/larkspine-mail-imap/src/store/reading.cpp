/*
 * Reads from an IMAP server: selects and lists mailboxes, finds UIDs, and fetches metadata, header
 * blocks and whole bodies. A caller selects a mailbox first; this fills session.selection, and the
 * fetches and searches check for a selection before they send. Metadata requests meet in one
 * helper that builds the FETCH command. Bodies are sized first and then read in pieces, either one
 * message at a time or for many messages over a command pipeline, and both ways share the same
 * size and piece checks. Failures come back as values in Result, and a batch keeps a separate
 * result per message.
 */
#include <algorithm>
#include <limits>
#include <span>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/core/text.hpp"
#include "larkspine/mail/imap/errors.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "larkspine/mail/imap/validate.hpp"
#include "transport/imap_connection.hpp"
#include "transport/pipeline.hpp"

namespace larkspine::mail::imap {

namespace {

constexpr std::string_view kLogTarget = "larkspine_mail_imap::store";

// Logs an error and wraps it for return, for failures found here. Errors handed back by
// run_imap_command are passed on with a plain std::unexpected instead. The log call comes first
// because the move afterwards gives the error's contents away.
std::unexpected<MailError> fail(MailError error) {
  log::warn(kLogTarget, error.diagnostic.value_or(""), {{"kind", std::string(kind_name(error.code))}});
  return std::unexpected(std::move(error));
}

// The path must be empty because a section with a path belongs to a nested part: BODY[] passes
// here, while a section addressed as part 2 does not.
bool is_whole(const FetchedSection& section) {
  return section.section.path.empty() && section.section.part == SectionSpec::Part::Whole;
}

bool is_header(const FetchedSection& section) {
  return section.section.path.empty() && section.section.part == SectionSpec::Part::Header;
}

// "a:b,c,..." for ascending UIDs.
std::string uid_set_text(std::span<const std::uint32_t> uids) {
  // Joins runs of consecutive UIDs: for 3,4,5,9 the first pass stops with j at 5 and writes "3:5",
  // the second writes ",9". The input must be sorted, since a run is only found between
  // neighbours.
  std::string text;
  for (std::size_t i = 0; i < uids.size();) {
    // j walks to the last UID of the run that starts at i. At the largest 32-bit UID the +1 wraps
    // to 0, which cannot match a later UID in ascending input, so the run ends there.
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(uids[i]);
    if (j > i) text += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace

// Turns a mailbox name into the quoted argument of a command. For a non-ASCII name it may first
// run a whole ENABLE exchange on the connection, so it has to finish before the caller sends the
// command that uses the name.
asio::awaitable<Result<std::string>> mailbox_argument(ImapSession& session, std::string_view name) {
  auto wire = validate_mailbox_name(name, session.capabilities.utf8_accept);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  if (is_ascii(name) || session.utf8_enabled) co_return imap_quoted_string(*wire);
  // RFC 6855: announce UTF-8 names with ENABLE UTF8=ACCEPT before the first one.
  ImapConnection& connection = session.connection();
  // One deadline covers the send and all the reads below; a server that trickles responses does
  // not get fresh time with each of them.
  const policy::Clock::time_point deadline = policy::deadline_after(session.operation_timeout);
  auto tag = co_await connection.send_command("ENABLE UTF8=ACCEPT", deadline);
  if (!tag) co_return fail(stream_failure_error(tag.error(), "enable"));
  bool enabled = false;
  for (std::size_t responses = 0;; ++responses) {
    // Bounds the loop for a server that keeps sending untagged data and does not complete the
    // command.
    if (responses >= kMaxResponsesPerCommand) {
      co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.enable.too_many_responses"));
    }
    auto response = co_await connection.read_response(deadline);
    if (!response) co_return fail(stream_failure_error(response.error(), "enable"));
    if (const auto* other = std::get_if<OtherData>(&*response); other && other->name == "ENABLED") {
      // The capability name is compared without regard to case, so a copy is folded to upper case,
      // ASCII letters only: "utf8=accept" is found as "UTF8=ACCEPT".
      std::string listed = other->text;
      for (char& c : listed) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      enabled = enabled || listed.find("UTF8=ACCEPT") != std::string::npos;
      continue;
    }
    const auto* status = std::get_if<StatusResponse>(&*response);
    // Other untagged data and statuses with a different tag are skipped; the loop must read up to
    // its own tagged status, or the rest would be taken for the answer to the next command.
    // Whether UTF-8 is on is decided by the ENABLED data alone.
    if (status == nullptr || !status->tag || *status->tag != *tag) continue;
    break;
  }
  // A refused ENABLE is asked again before the next UTF-8 name; the name
  // still goes out as given, since the server advertised UTF8=ACCEPT.
  session.utf8_enabled = enabled;
  co_return imap_quoted_string(*wire);
}

// Names compare byte for byte, except INBOX, which IMAP defines as case-insensitive: "inbox"
// matches a listed "INBOX", but "work" does not match "Work".
bool lists_mailbox(const std::vector<ImapListEntry>& entries, std::string_view name) {
  return std::ranges::any_of(entries, [&](const ImapListEntry& entry) {
    return entry.name == name || (ascii_iequals(name, "INBOX") && ascii_iequals(entry.name, "INBOX"));
  });
}

// Selects a mailbox and records it in the session for the later fetches and searches. The name is
// taken by value, as it is still needed after the awaits for the listing, the UIDVALIDITY lookup
// and the selection.
asio::awaitable<Result<MailboxStatus>> select_mailbox(ImapSession& session, std::string name) {
  if (auto open = ensure_session_open(session); !open) co_return fail(std::move(open.error()));
  auto quoted = co_await mailbox_argument(session, name);
  if (!quoted) co_return fail(std::move(quoted.error()));
  auto responses = co_await run_imap_command(session, "SELECT " + *quoted, "select", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) {
    // A failed SELECT leaves no mailbox selected on the server, so the previous selection must not
    // stay behind, or later commands would be sent as if it were still open.
    session.selection.reset();
    MailError refused = std::move(responses.error());
    // A server that gives no NONEXISTENT code: its listing tells whether the
    // mailbox is still there. A listing that fails leaves the refusal as it is.
    if (refused.diagnostic == "imap.select.refused" && !is_mailbox_gone(refused)) {
      if (auto listed = co_await list(session); listed && !lists_mailbox(*listed, name)) {
        refused = mailbox_gone_error(std::move(refused));
      }
    }
    co_return std::unexpected(std::move(refused));
  }
  // UIDs mean something only together with their UIDVALIDITY, so a mailbox without one is not
  // accepted as selected.
  if (!responses->uid_validity) {
    session.selection.reset();
    co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.select.no_uidvalidity"));
  }
  const std::uint32_t uid_validity = *responses->uid_validity;
  // Set when the value differs from the one last seen for this name in the session. With 7 seen
  // before and 9 now it is true; selecting again with 9 gives false, because the stored value is
  // replaced below. A first selection gives false.
  bool reset = false;
  if (auto seen = session.uid_validity_seen.find(name); seen != session.uid_validity_seen.end()) {
    reset = seen->second != uid_validity;
  }
  session.uid_validity_seen[name] = uid_validity;
  session.selection = SelectedMailbox{name, uid_validity, reset, responses->read_only};
  // A uid_next of 0 means that the server did not report one; uid_next_of works it out when it is
  // needed.
  co_return MailboxStatus{uid_validity, responses->uid_next.value_or(0), responses->exists, responses->highest_modseq};
}

// Gives the next UID by the cheapest means: the reported value, then 1 for an empty mailbox, and
// otherwise a query for the highest UID in use. Only the query needs a selection, which should be
// the mailbox the status came from.
asio::awaitable<Result<std::uint32_t>> uid_next_of(ImapSession& session, const MailboxStatus& status) {
  if (status.uid_next != 0) co_return status.uid_next;
  if (status.exists == 0) co_return 1u;
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto responses = co_await run_imap_command(session, "UID FETCH * (UID)", "highest_uid",
                                             MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  // Takes the maximum because other FETCH data may arrive in the same answer. With 41 as the
  // highest UID the result is 42; if no item carries a UID, it stays 0 and the result is 1.
  std::uint32_t highest = 0;
  for (const FetchedItem& item : responses->fetches) highest = std::max(highest, item.uid.value_or(0));
  // At the largest UID there is no next one; the window below it is the same.
  if (highest == std::numeric_limits<std::uint32_t>::max()) co_return highest;
  co_return highest + 1;
}

// Asks for the names matching "*" from the root, which crosses hierarchy levels. It needs an open
// session but no selection, so select_mailbox can call it after a refusal.
asio::awaitable<Result<std::vector<ImapListEntry>>> list(ImapSession& session) {
  if (auto open = ensure_session_open(session); !open) co_return fail(std::move(open.error()));
  auto responses = co_await run_imap_command(session, "LIST \"\" \"*\"", "list", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return std::move(responses->list_entries);
}

// Prefers a section fetched as the header and falls back to a whole message, from which it cuts
// the header. Returns an empty string when the item has neither.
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
  // The limit is applied before the search, so neither the scan nor the returned copy goes beyond
  // kMaxHeaderBlockBytes. Without a blank line inside this window, the window itself is returned.
  const std::string_view window = std::string_view(source->data).substr(0, kMaxHeaderBlockBytes);
  if (const std::size_t crlf = window.find("\r\n\r\n"); crlf != std::string_view::npos) {
    // The blank line is kept as part of the block: "A: b\r\n\r\ntext" gives its first 8 bytes, 4
    // of header and 4 of line ends.
    return std::string(window.substr(0, crlf + 4));
  }
  if (const std::size_t lf = window.find("\n\n"); lf != std::string_view::npos) {
    return std::string(window.substr(0, lf + 2));
  }
  return std::string(window);
}

namespace {

// `set`: a UID range or set already checked.
asio::awaitable<Result<std::vector<FetchedMetadata>>> fetch_metadata_items(ImapSession& session, std::string set,
                                                                           std::optional<std::uint64_t> changed_since,
                                                                           bool with_header) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  std::string command = "UID FETCH " + set + " (UID FLAGS RFC822.SIZE INTERNALDATE";
  // PEEK keeps the server from setting the \Seen flag on messages that are merely being listed.
  if (with_header) command += " BODY.PEEK[HEADER]";
  if (session.capabilities.condstore) command += " MODSEQ";
  command += ')';
  // CHANGEDSINCE is valid only with CONDSTORE. Without that capability changed_since has no effect
  // and the whole set comes back, so a caller cannot take the result for changes alone.
  if (session.capabilities.condstore && changed_since) {
    command += " (CHANGEDSINCE " + std::to_string(*changed_since) + ")";
  }
  auto responses = co_await run_imap_command(session, command, "fetch_metadata", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  std::vector<FetchedMetadata> out;
  out.reserve(responses->fetches.size());
  for (FetchedItem& item : responses->fetches) {
    // A server may send FETCH data on its own, such as a flag change, without a UID; such an item
    // cannot be matched to a message here.
    if (!item.uid) continue;
    FetchedMetadata metadata;
    if (with_header) metadata.header = header_block_of(item);
    metadata.uid = *item.uid;
    // A missing size becomes 0, which fetch_bodies_sized treats as unknown and asks for again.
    metadata.size = item.size.value_or(0);
    metadata.internal_date = item.internal_date;
    metadata.modseq = item.modseq;
    metadata.flags = std::move(item.flags);
    out.push_back(std::move(metadata));
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<std::vector<FetchedMetadata>>> fetch_metadata(ImapSession& session, std::uint32_t first,
                                                                     std::optional<std::uint32_t> last,
                                                                     std::optional<std::uint64_t> changed_since) {
  auto range = validate_uid_range(first, last);
  if (!range) co_return fail(std::move(range.error()));
  co_return co_await fetch_metadata_items(session, std::move(*range), changed_since, true);
}

asio::awaitable<Result<std::vector<FetchedMetadata>>> fetch_metadata_without_headers(
    ImapSession& session, std::uint32_t first, std::optional<std::uint32_t> last) {
  auto range = validate_uid_range(first, last);
  if (!range) co_return fail(std::move(range.error()));
  co_return co_await fetch_metadata_items(session, std::move(*range), std::nullopt, false);
}

// Fetches metadata for a list of UIDs in any order, with duplicates allowed. An empty list returns
// an empty result without a command, and also without the selection check.
asio::awaitable<Result<std::vector<FetchedMetadata>>> fetch_metadata_without_headers(
    ImapSession& session, std::span<const std::uint32_t> uids) {
  std::vector<std::uint32_t> asked(uids.begin(), uids.end());
  // Sorted and unique order serves three later steps: the run joining in uid_set_text, the zero
  // check on the first element, and the binary search over the answer.
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  if (asked.empty()) co_return std::vector<FetchedMetadata>();
  if (asked.front() == 0) co_return fail(policy_violation_error("imap.uid_set.zero"));
  auto items = co_await fetch_metadata_items(session, uid_set_text(asked), std::nullopt, false);
  if (!items) co_return std::unexpected(std::move(items.error()));
  // Drops items for messages that were not asked for, which a server may mix into the answer.
  std::erase_if(*items,
                [&](const FetchedMetadata& item) { return !std::binary_search(asked.begin(), asked.end(), item.uid); });
  co_return items;
}

// Lists the UIDs from `first` upwards with a SEARCH. The answer is sorted and made unique, because
// the order of SEARCH results is not guaranteed.
asio::awaitable<Result<std::vector<std::uint32_t>>> search_uids_from(ImapSession& session, std::uint32_t first) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto range = validate_uid_range(first, std::nullopt);
  if (!range) co_return fail(std::move(range.error()));
  auto responses = co_await run_imap_command(session, "UID SEARCH UID " + *range, "search_uids",
                                             MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  std::vector<std::uint32_t> uids = std::move(responses->search_uids);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  co_return uids;
}

// Gets the same kind of list as search_uids_from, but through FETCH, where each message answers
// with its own item. Items with no UID or with UID 0 are left out, and a message reported twice
// counts once.
asio::awaitable<Result<std::vector<std::uint32_t>>> fetch_uids_from(ImapSession& session, std::uint32_t first) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto range = validate_uid_range(first, std::nullopt);
  if (!range) co_return fail(std::move(range.error()));
  auto responses = co_await run_imap_command(session, "UID FETCH " + *range + " (UID)", "fetch_uids",
                                             MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  std::vector<std::uint32_t> uids;
  uids.reserve(responses->fetches.size());
  for (const FetchedItem& item : responses->fetches) {
    if (item.uid && *item.uid != 0) uids.push_back(*item.uid);
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  co_return uids;
}

// Runs one UID FETCH for a single message and returns the item that carries its UID. It does not
// check the selection, so the caller must. `operation` also names the diagnostic:
// "fetch_body_size" gives "imap.fetch_body_size.uid_not_returned".
asio::awaitable<Result<FetchedItem>> fetch_body_chunk(ImapSession& session, std::uint32_t uid, std::string items,
                                                      std::string operation, std::chrono::milliseconds timeout) {
  auto wire_uid = validate_uid(uid);
  if (!wire_uid) co_return fail(std::move(wire_uid.error()));
  auto responses = co_await run_imap_command(session, "UID FETCH " + *wire_uid + " " + items, operation,
                                             MailErrorKind::MailboxStateInvalid, timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  for (FetchedItem& item : responses->fetches) {
    // An item without a UID does not compare equal to the number, so unrelated FETCH data is
    // passed over.
    if (item.uid == uid) co_return std::move(item);
  }
  co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap." + operation + ".uid_not_returned"));
}

namespace {

// The announced size of a message (its RFC822.SIZE), within the limits.
Result<std::size_t> checked_size(std::optional<std::uint32_t> announced) {
  if (!announced) return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.size_not_returned"));
  const std::size_t size = *announced;
  // The limit is inclusive and is checked before memory is reserved for the body or a piece is
  // requested.
  if (size > kMaxMessageBytes) {
    return fail(imap_error(MailErrorKind::MimeLimitExceeded, "imap.fetch_body.over_max_message_bytes"));
  }
  // A size of 0 could not be completed later, since take_piece refuses an empty piece.
  if (size == 0) return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.empty_message"));
  return size;
}

// Builds the item list for the next piece, which starts at the bytes already held. With a size of
// 100 that fits one chunk, the first request is "<0.100>". `received` must not exceed `size`, as
// the subtraction is unsigned.
std::string piece_items(std::size_t received, std::size_t size) {
  const std::size_t count = std::min(size - received, kBodyChunkBytes);
  return "(UID BODY.PEEK[]<" + std::to_string(received) + "." + std::to_string(count) + ">)";
}

// Checks one piece of a body against what was asked and appends it; true
// once the body holds all `size` bytes.
Result<bool> take_piece(FetchedItem& piece, std::string& body, std::size_t size) {
  // The bytes held so far are also the offset that was asked for, so the next checks need no
  // separate position. A refused piece leaves the body unchanged.
  const std::size_t received = body.size();
  FetchedSection* section = nullptr;
  for (FetchedSection& candidate : piece.sections) {
    if (is_whole(candidate)) {
      section = &candidate;
      break;
    }
  }
  if (section == nullptr)
    return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.no_body_returned"));
  // An answer without an origin does not say where its data belongs, so it is accepted only as the
  // first piece and only when it holds exactly the whole message.
  if (!section->origin) {
    if (received == 0 && section->data.size() == size) {
      body = std::move(section->data);
      return true;
    }
    return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.partial_origin_missing"));
  }
  if (*section->origin != received) {
    return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.partial_origin_mismatch"));
  }
  // An empty piece would make no progress and the caller would ask for the same offset again; one
  // longer than the rest would push the body past its announced size.
  if (section->data.empty() || section->data.size() > size - received) {
    return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.fetch_body.partial_size_invalid"));
  }
  // A body that came whole in its first piece is taken as it is, not copied.
  if (received == 0 && section->data.size() == size) {
    body = std::move(section->data);
    return true;
  }
  // A short piece is accepted: with size 10 and 6 bytes held, 3 more give 9 and false, and the
  // next request asks for "<9.1>". A fourth byte would have completed the body.
  body.append(section->data);
  return body.size() == size;
}

FetchedItem* item_of(CommandResponses& responses, std::uint32_t uid) {
  for (FetchedItem& item : responses.fetches) {
    if (item.uid == uid) return &item;
  }
  return nullptr;
}

MailError uid_not_returned(std::string_view operation) {
  return imap_error(MailErrorKind::MailboxStateInvalid, "imap." + std::string(operation) + ".uid_not_returned");
}

}  // namespace

// Fetches one message: probes its size, then requests pieces one after another. Each accepted
// piece adds at least one byte, so the loop ends with a full body or an error.
asio::awaitable<Result<std::string>> fetch_body(ImapSession& session, std::uint32_t uid) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto probe =
      co_await fetch_body_chunk(session, uid, "(UID RFC822.SIZE)", "fetch_body_size", session.operation_timeout);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  auto size = checked_size(probe->size);
  if (!size) co_return std::unexpected(std::move(size.error()));
  std::string body;
  // A body of one piece is moved in by take_piece, so reserving for it would be wasted.
  if (*size > kBodyChunkBytes) body.reserve(*size);
  for (;;) {
    auto piece = co_await fetch_body_chunk(session, uid, piece_items(body.size(), *size), "fetch_body_chunk",
                                           session.body_chunk_timeout);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    auto complete = take_piece(*piece, body, *size);
    if (!complete) co_return std::unexpected(std::move(complete.error()));
    if (*complete) co_return body;
  }
}

namespace {

// A message to fetch whole: its UID and its RFC822.SIZE when that is known
// already (none: the batch asks the server for it).
struct BodyToFetch {
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> size;
};

// Fetches many bodies over one pipeline and returns one entry per distinct UID, in ascending
// order. A missing selection fails the whole call; later failures are stored in the entry of the
// message concerned. `uids`, `messages` and `out` share one index, and the first two keep their
// length from here on, so references into them stay valid across the awaits.
asio::awaitable<Result<std::vector<FetchedBody>>> fetch_bodies_sized(ImapSession& session,
                                                                     std::vector<BodyToFetch> wanted) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  // Stable order means that, among duplicates of a UID, the entry given first survives with its
  // size.
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const BodyToFetch& a, const BodyToFetch& b) { return a.uid < b.uid; });
  wanted.erase(std::unique(wanted.begin(), wanted.end(),
                           [](const BodyToFetch& a, const BodyToFetch& b) { return a.uid == b.uid; }),
               wanted.end());
  std::vector<std::uint32_t> uids;
  uids.reserve(wanted.size());
  for (const BodyToFetch& one : wanted) uids.push_back(one.uid);

  struct Message {
    std::size_t size = 0;
    std::string body;
    bool sized = false;  // size known: pieces may be asked for
    bool busy = false;   // a piece is in flight
    bool done = false;
  };
  std::vector<FetchedBody> out;
  out.reserve(uids.size());
  std::vector<Message> messages(uids.size());
  // Settles one message: stores its result, takes it out of further scheduling and frees its
  // partial body. The result is passed by value, so a body moved out of the same message is
  // already held when that message's buffer is cleared.
  auto finish = [&](std::size_t index, Result<std::string> body) {
    out[index].body = std::move(body);
    messages[index].done = true;
    messages[index].body = {};
  };
  // The size is known: checked against the limits as a probed one is.
  auto take_size = [&](std::size_t index, std::optional<std::uint32_t> announced) {
    auto size = checked_size(announced);
    if (!size) {
      finish(index, std::unexpected(std::move(size.error())));
      return;
    }
    messages[index].size = *size;
    // One piece is taken whole; only a body of several pieces is assembled.
    if (*size > kBodyChunkBytes) messages[index].body.reserve(*size);
    messages[index].sized = true;
  };
  // Size probes over up to kSizeProbeUids valid UIDs of unknown size each,
  // as indexes in ascending order.
  std::vector<std::vector<std::size_t>> probes;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    // The placeholder has to be added before anything below can call finish, which writes to
    // out[i].
    out.push_back(FetchedBody{uids[i], std::string()});
    // An invalid UID fails by itself here and is kept out of the probes, where it could spoil the
    // command for the others in its set.
    if (auto valid = validate_uid(uids[i]); !valid) {
      finish(i, fail(std::move(valid.error())));
      continue;
    }
    // A size of 0 is asked again: the metadata of a server that sent none reads 0.
    if (wanted[i].size && *wanted[i].size != 0) {
      take_size(i, wanted[i].size);
      continue;
    }
    if (probes.empty() || probes.back().size() >= kSizeProbeUids) probes.emplace_back();
    probes.back().push_back(i);
  }

  // Completions are told apart by key: keys below probes.size() are size probes, and higher ones
  // are messages offset by that count. With 2 probes, key 1 is the second probe and key 5 is
  // message 3.
  CommandPipeline pipeline(session);
  std::optional<MailError> stream_error;
  std::size_t next_probe = 0;
  std::size_t first_open = 0;  // no message below it needs another piece
  for (;;) {
    // Fills the pipeline up to its limit, size probes first, because messages without a size
    // cannot be scheduled. A broken stream stops new sends, while commands already in flight are
    // still collected below.
    while (!stream_error && pipeline.in_flight() < kMaxCommandsInFlight) {
      if (next_probe < probes.size()) {
        const std::vector<std::size_t>& probe = probes[next_probe];
        std::vector<std::uint32_t> routed;
        routed.reserve(probe.size());
        for (const std::size_t i : probe) routed.push_back(uids[i]);
        // Built before the send call, since `routed` is moved into that same call and the order in
        // which arguments are evaluated is not fixed.
        const std::string set = uid_set_text(routed);
        auto sent = co_await pipeline.send("UID FETCH " + set + " (UID RFC822.SIZE)", "fetch_body_size",
                                           MailErrorKind::MailboxStateInvalid, session.operation_timeout,
                                           std::move(routed), next_probe);
        ++next_probe;
        if (!sent) {
          // The error is copied to each message of the probe, as one command stood for all of
          // them.
          for (const std::size_t i : probe) finish(i, std::unexpected(sent.error()));
          stream_error = sent.error();
        }
        continue;
      }
      while (first_open < messages.size() && messages[first_open].done) ++first_open;
      // A message past its first piece is carried to its end before a piece
      // of any other message is asked for: the server finds a piece's offset
      // by reading its message from the start unless it has just read that
      // message, so the pieces of several big messages taken in turn cost
      // far more than the same pieces taken one message after another.
      std::size_t index = first_open;
      while (index < messages.size() && (messages[index].done || messages[index].body.empty())) ++index;
      if (index < messages.size()) {
        // The next offset depends on how much the piece in flight delivers, so a message has one
        // piece outstanding at a time. Nothing else is started meanwhile, to keep the server on
        // this message.
        if (messages[index].busy) break;
      } else {
        // With no partly read message, first pieces are requested in UID order. Several can be in
        // flight at once, so messages that fit one chunk are fetched side by side.
        index = first_open;
        while (index < messages.size() && (messages[index].done || messages[index].busy || !messages[index].sized)) {
          ++index;
        }
      }
      // Nothing can be sent now: what is still open is waiting for a size or a piece, and a
      // completion may change that.
      if (index == messages.size()) break;
      Message& message = messages[index];
      std::vector<std::uint32_t> routed(1, uids[index]);
      auto sent = co_await pipeline.send(
          "UID FETCH " + std::to_string(uids[index]) + " " + piece_items(message.body.size(), message.size),
          "fetch_body_chunk", MailErrorKind::MailboxStateInvalid, session.body_chunk_timeout, std::move(routed),
          probes.size() + index);
      if (!sent) {
        finish(index, std::unexpected(sent.error()));
        stream_error = sent.error();
        continue;
      }
      message.busy = true;
    }
    // With nothing in flight after the filling step, either all messages are settled or the stream
    // broke.
    if (pipeline.in_flight() == 0) break;

    CommandPipeline::Completion completion = co_await pipeline.next();
    // Only a stream failure ends the batch. A command that failed while the stream still works
    // costs just the messages it covered.
    if (!completion.responses && pipeline.stream_failed() && !stream_error) stream_error = completion.responses.error();
    if (completion.key < probes.size()) {
      for (const std::size_t i : probes[completion.key]) {
        if (!completion.responses) {
          finish(i, std::unexpected(completion.responses.error()));
          continue;
        }
        FetchedItem* item = item_of(*completion.responses, uids[i]);
        if (item == nullptr) {
          finish(i, fail(uid_not_returned("fetch_body_size")));
          continue;
        }
        take_size(i, item->size);
      }
      continue;
    }
    const std::size_t index = completion.key - probes.size();
    Message& message = messages[index];
    // Cleared before the answer is judged, so an incomplete message can be picked for its next
    // piece on the following pass.
    message.busy = false;
    if (!completion.responses) {
      finish(index, std::unexpected(std::move(completion.responses.error())));
      continue;
    }
    FetchedItem* piece = item_of(*completion.responses, uids[index]);
    if (piece == nullptr) {
      finish(index, fail(uid_not_returned("fetch_body_chunk")));
      continue;
    }
    // On an incomplete body neither branch below runs: the message stays open with a non-empty
    // body, which is what gives it priority in the next filling step.
    auto complete = take_piece(*piece, message.body, message.size);
    if (!complete) {
      finish(index, std::unexpected(std::move(complete.error())));
    } else if (*complete) {
      finish(index, std::move(message.body));
    }
  }
  // Messages never asked for once the stream broke share its failure.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].done && stream_error) finish(i, std::unexpected(*stream_error));
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<std::vector<FetchedBody>>> fetch_bodies(ImapSession& session, std::vector<std::uint32_t> uids) {
  std::vector<BodyToFetch> wanted;
  wanted.reserve(uids.size());
  // No sizes are known here, so valid UIDs go through the size probes.
  for (const std::uint32_t uid : uids) wanted.push_back({uid, std::nullopt});
  co_return co_await fetch_bodies_sized(session, std::move(wanted));
}

asio::awaitable<Result<std::vector<FetchedBody>>> fetch_bodies(ImapSession& session,
                                                               std::span<const FetchedMetadata> items) {
  std::vector<BodyToFetch> wanted;
  wanted.reserve(items.size());
  // A non-zero size from earlier metadata saves the probe for that message; 0 leads to one.
  for (const FetchedMetadata& item : items) wanted.push_back({item.uid, item.size});
  co_return co_await fetch_bodies_sized(session, std::move(wanted));
}

// Searches with the command that search_command builds from the text, or fails before sending if
// it refuses the text. The UIDs keep the server's order, unlike those of search_uids_from.
asio::awaitable<Result<std::vector<std::uint32_t>>> search_text(ImapSession& session, std::string text) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto command = search_command(text);
  if (!command) co_return fail(std::move(command.error()));
  auto responses = co_await run_imap_command(session, *command, "search", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return std::move(responses->search_uids);
}

// Looks for messages by Message-ID. A HEADER search matches substrings, so the result can include
// messages whose Message-ID merely contains the given text.
asio::awaitable<Result<std::vector<std::uint32_t>>> search_message_id(ImapSession& session,
                                                                      std::string message_id) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  auto quoted = validate_search_text(message_id);
  if (!quoted) co_return fail(std::move(quoted.error()));
  // The command names no CHARSET, so its search text has to be plain ASCII.
  if (!is_ascii(*quoted)) co_return fail(policy_violation_error("imap.search_text.not_ascii"));
  auto responses = co_await run_imap_command(session, "UID SEARCH HEADER Message-ID " + *quoted, "search",
                                             MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return std::move(responses->search_uids);
}

asio::awaitable<Result<void>> logout(ImapSession& session) {
  if (session.closed) co_return Result<void>{};
  // Marked closed before the await, so a second call returns success at once without another
  // LOGOUT. The session stays closed and without a selection even if the command fails.
  session.closed = true;
  session.selection.reset();
  auto responses = co_await run_imap_command(session, "LOGOUT", "logout", MailErrorKind::MailboxStateInvalid,
                                             session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return Result<void>{};
}

}  // namespace larkspine::mail::imap
