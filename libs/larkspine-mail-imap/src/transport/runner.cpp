/*
 * Runs one IMAP command and folds everything the server answers into a single CommandResponses.
 * run_imap_command fixes the deadline, sends the line and passes its tag on;
 * collect_command_responses then feeds each response to a ResponseCollector, whose finish() judges
 * the tagged completion. Response codes are applied in the order they arrive, with the
 * completion's own code last, so a later value replaces an earlier one. Send failures, read
 * failures and refusals are logged here before they are returned.
 */
#include "larkspine/mail/imap/runner.hpp"

#include <charconv>
#include <vector>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/core/text.hpp"
#include "larkspine/mail/imap/errors.hpp"
#include "transport/collector.hpp"
#include "transport/imap_connection.hpp"

namespace larkspine::mail::imap {

namespace {

constexpr std::string_view kLogTarget = "larkspine_mail_imap::transport";

// Reads the decimal digits at the start of `text` and ignores what follows: "12:14" gives 12 with
// `consumed` set to 2. `consumed` is written only on success, so a caller must check the result
// before using it.
template <class T>
std::optional<T> number_at_start(std::string_view text, std::size_t* consumed = nullptr) {
  std::size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == 0) return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
  // A number too large for T ends here: "4294967296" read as std::uint32_t gives nothing rather
  // than a wrapped value.
  if (ec != std::errc{}) return std::nullopt;
  if (consumed != nullptr) *consumed = end;
  return value;
}

// The first UID of a UID set ("12", "12:14,20"), when the whole set is
// well formed and names no 0.
std::optional<std::uint32_t> first_of_uid_set(std::string_view set) {
  std::optional<std::uint32_t> first;
  // For "12:14,20" the rounds read 12, 14 and 20, and the empty rest then returns 12. The result
  // is the first UID written, not the lowest: "14:12" gives 14.
  while (true) {
    std::size_t used = 0;
    const auto number = number_at_start<std::uint32_t>(set, &used);
    // This also catches a trailing separator: "12," leaves empty text after the comma, where no
    // number can be read.
    if (!number || *number == 0) return std::nullopt;
    if (!first) first = number;
    set.remove_prefix(used);
    if (set.empty()) return first;
    if (set.front() != ':' && set.front() != ',') return std::nullopt;
    set.remove_prefix(1);
  }
}

// "v set" of APPENDUID, or "v source destination" of COPYUID. The new UID
// is taken only from a whole, well-formed code: one cut short, without its
// sets, naming 0 or holding other characters names none.
void apply_uid_code(std::string_view args, bool copy, CommandResponses& responses) {
  std::vector<std::string_view> words;
  while (!args.empty()) {
    const std::size_t blank = args.find(' ');
    const std::string_view word = args.substr(0, blank);
    if (!word.empty()) words.push_back(word);
    // Without a further blank the rest is dropped whole; npos + 1 would wrap to 0, remove nothing
    // and loop forever.
    args.remove_prefix(blank == std::string_view::npos ? args.size() : blank + 1);
  }
  if (words.empty()) return;
  const auto validity = number_at_start<std::uint32_t>(words.front());
  if (!validity) return;
  // The validity is kept even when the UID part is rejected below. The UID of an earlier code is
  // cleared at the same time, so it can never stand beside a validity it did not come with.
  responses.uid_validity = *validity;
  responses.returned_uid.reset();
  // For COPYUID "7 101:102 5:6" the validity is 7, the source set is checked for form only, and
  // the returned UID is 5, the first of the destination set.
  if (words.size() != (copy ? 3u : 2u)) return;
  if (copy && !first_of_uid_set(words[1])) return;
  if (auto first = first_of_uid_set(words.back())) responses.returned_uid = *first;
}

}  // namespace

// Hands the error back after logging it, so that a return statement can wrap the call. An error
// without a diagnostic is logged with empty text.
MailError logged_command_error(MailError error) {
  log::warn(kLogTarget, error.diagnostic.value_or(""), {{"kind", std::string(kind_name(error.code))}});
  return error;
}

namespace {

MailError logged(MailError error) { return logged_command_error(std::move(error)); }

std::string code_of(std::string_view operation, std::string_view outcome) {
  return "imap." + std::string(operation) + "." + std::string(outcome);
}

}  // namespace

// A number that does not parse leaves its field as it was, and a code not listed here changes
// nothing.
void apply_response_code(const ResponseCode& code, CommandResponses& responses) {
  const std::string_view args = code.arguments;
  if (code.name == "HIGHESTMODSEQ") {
    if (auto value = number_at_start<std::uint64_t>(args)) responses.highest_modseq = *value;
  } else if (code.name == "READ-ONLY") {
    responses.read_only = true;
  } else if (code.name == "READ-WRITE") {
    responses.read_only = false;
  } else if (code.name == "UIDNEXT") {
    if (auto value = number_at_start<std::uint32_t>(args)) responses.uid_next = *value;
  } else if (code.name == "UIDVALIDITY") {
    if (auto value = number_at_start<std::uint32_t>(args)) responses.uid_validity = *value;
  } else if (code.name == "APPENDUID") {
    apply_uid_code(args, false, responses);
  } else if (code.name == "COPYUID") {
    apply_uid_code(args, true, responses);
  }
}

ImapListEntry list_entry_from(ListData data) {
  ImapListEntry entry;
  entry.name = std::move(data.name);
  // A delimiter that is missing or not exactly one character long leaves the entry's default in
  // place.
  if (data.delimiter && data.delimiter->size() == 1) entry.delimiter = data.delimiter->front();
  entry.attributes = std::move(data.attributes);
  // The name decides before the attributes do: INBOX in any letter case is the inbox, even if the
  // server also marks it \Archive.
  if (ascii_iequals(entry.name, "INBOX")) {
    entry.special_use = SpecialUse::Inbox;
    return entry;
  }
  // The first attribute that maps to a use wins, in the order of the list: \Drafts followed by
  // \Sent gives Drafts.
  for (const std::string& attribute : entry.attributes) {
    std::optional<SpecialUse> use;
    if (attribute == "\\Sent") use = SpecialUse::Sent;
    if (attribute == "\\Trash") use = SpecialUse::Trash;
    if (attribute == "\\Drafts") use = SpecialUse::Drafts;
    if (attribute == "\\Junk") use = SpecialUse::Junk;
    if (attribute == "\\All") use = SpecialUse::AllMail;
    if (attribute == "\\Archive") use = SpecialUse::Archive;
    if (ascii_iequals(attribute, "\\Inbox")) use = SpecialUse::Inbox;
    if (use) {
      entry.special_use = *use;
      return entry;
    }
  }
  return entry;
}

// Moves list entries, fetch items and VANISHED text out of `response`, so the caller must not read
// those afterwards. Status responses are left intact, which finish() depends on. Both limits are
// checked before anything is stored, and a response that lands exactly on a limit still passes.
Result<void> ResponseCollector::add(Response& response, std::size_t wire_bytes) {
  // Every response counts, the tagged completion included.
  if (++responses_ > kMaxResponsesPerCommand) {
    return std::unexpected(imap_error(MailErrorKind::MailboxStateInvalid, code_of(operation_, "too_many_responses")));
  }
  bytes_ += wire_bytes;
  if (bytes_ > kMaxBytesPerCommand) {
    return std::unexpected(imap_error(MailErrorKind::MailboxStateInvalid, code_of(operation_, "response_too_large")));
  }
  if (auto* status = std::get_if<StatusResponse>(&response)) {
    // Completions are judged by finish() once their tag is known to match.
    if (!status->tag && status->status == StatusKind::Ok && status->code) {
      // Only an untagged OK gets this far; codes carried by an untagged NO or BAD are not applied.
      apply_response_code(*status->code, collected_);
    }
  } else if (auto* exists = std::get_if<ExistsData>(&response)) {
    collected_.exists = exists->count;
  } else if (auto* list = std::get_if<ListData>(&response)) {
    collected_.list_entries.push_back(list_entry_from(std::move(*list)));
  } else if (auto* search = std::get_if<SearchData>(&response)) {
    for (std::uint32_t uid : search->numbers) {
      if (uid != 0) collected_.search_uids.push_back(uid);
    }
  } else if (auto* fetch = std::get_if<FetchData>(&response)) {
    fetch->item.sequence = fetch->sequence;
    // An EXPUNGE lowers every higher sequence number by one, so a sequence number means little
    // without the removals seen before it. A FETCH for 5 that follows an EXPUNGE of 3 has the
    // value 1 here, and its message was number 6 earlier.
    fetch->item.expunges_before = collected_.expunged_sequences.size();
    collected_.fetches.push_back(std::move(fetch->item));
  } else if (auto* other = std::get_if<OtherData>(&response)) {
    // VANISHED (EARLIER) answers a FETCH about earlier removals, not this command's.
    if (other->name == "EXPUNGE") {
      ++collected_.expunged;
      collected_.expunged_sequences.push_back(other->number);
    } else if (other->name == "VANISHED" && !other->text.starts_with("(")) {
      // Counts the response, not the UIDs in it: "3:5" adds one. The text is kept unparsed, and
      // since no sequence number is recorded, expunges_before does not see it.
      ++collected_.expunged;
      collected_.vanished.push_back(std::move(other->text));
    }
  }
  return {};
}

// Consumes the collector, because the results are moved out on success; call it once, after the
// last add().
Result<CommandResponses> ResponseCollector::finish(const StatusResponse& completion) && {
  if (completion.status == StatusKind::Ok) {
    if (completion.code) apply_response_code(*completion.code, collected_);
    return std::move(collected_);
  }
  // Only a NO takes the kind chosen by the caller. A BAD, or any other status, is reported as
  // MailboxStateInvalid whatever the command was.
  const MailErrorKind kind = completion.status == StatusKind::No ? refusal_ : MailErrorKind::MailboxStateInvalid;
  MailError refused = imap_error(kind, code_of(operation_, "refused"));
  // TRYCREATE: the target of a COPY, MOVE or APPEND does not exist.
  if (completion.status == StatusKind::No && completion.code &&
      (completion.code->name == "NONEXISTENT" || completion.code->name == "TRYCREATE")) {
    refused = mailbox_gone_error(std::move(refused));
  }
  return std::unexpected(logged(std::move(refused)));
}

asio::awaitable<Result<CommandResponses>> collect_command_responses(ImapSession& session, std::string_view tag,
                                                                    ResponseCollector collector,
                                                                    policy::Clock::time_point deadline) {
  ImapConnection& connection = session.connection();
  const std::string operation = collector.operation();
  auto done = co_await connection.await_tagged(tag, operation, deadline, [&](Response& response) -> Result<void> {
    // Checked for each response as well, so a server that keeps sending cannot stretch the command
    // beyond its deadline.
    if (policy::Clock::now() >= deadline) return std::unexpected(imap_timeout_error(operation));
    return collector.add(response, connection.last_response_bytes());
  });
  // Errors from the stream, from the check above and from the collector's limits all meet here and
  // are logged once; finish() logs its own refusals.
  if (!done) co_return std::unexpected(logged(std::move(done.error())));
  co_return std::move(collector).finish(std::get<StatusResponse>(*done));
}

asio::awaitable<Result<CommandResponses>> collect_command_responses(ImapSession& session, std::string_view tag,
                                                                    std::string_view operation, MailErrorKind refusal,
                                                                    policy::Clock::time_point deadline) {
  co_return co_await collect_command_responses(session, tag, ResponseCollector(operation, refusal), deadline);
}

asio::awaitable<Result<CommandResponses>> run_imap_command(ImapSession& session, std::string_view command,
                                                           std::string_view operation, MailErrorKind refusal,
                                                           std::chrono::milliseconds timeout) {
  // One deadline covers both sending and answering: with a timeout of 30 s, a write that takes 10
  // s leaves 20 s for the responses.
  const policy::Clock::time_point deadline = policy::deadline_after(timeout);
  auto tag = co_await session.connection().send_command(command, deadline);
  if (!tag) co_return std::unexpected(logged(stream_failure_error(tag.error(), operation)));
  co_return co_await collect_command_responses(session, *tag, operation, refusal, deadline);
}

}  // namespace larkspine::mail::imap
