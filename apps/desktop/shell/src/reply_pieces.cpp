/*
 * Keeps each long reply under a numbered token between requests and hands it out from a running
 * offset. The mutex guards the stored replies and the counter, and piece() relies on its caller
 * holding it.
 */
#include "reply_pieces.hpp"

#include <charconv>
#include <utility>

namespace larkspine::mail::desktop {

std::string ReplyPieces::first(std::string envelope) {
  if (envelope.size() <= piece_bytes_) return envelope;
  std::lock_guard lock(mutex_);
  const std::uint64_t token = ++last_token_;
  Pending& pending = pending_[token];
  pending.text = std::move(envelope);
  return piece(token, pending);
}

std::optional<std::string> ReplyPieces::next(std::string_view request) {
  std::uint64_t token = 0;
  const char* end = request.data() + request.size();
  // The digits must reach the end, so "+7x" is refused. An overflowing number leaves token at 0,
  // which names nothing because first() counts from 1.
  if (request.size() < 2 || request.front() != '+' || std::from_chars(request.data() + 1, end, token).ptr != end) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(token);
  if (found == pending_.end()) return std::nullopt;
  Pending& pending = found->second;
  // With 4-byte pieces, 8 ASCII bytes go out as 4 marked "+1 ", then 4 marked "=".
  if (pending.text.size() - pending.sent > piece_bytes_) return piece(token, pending);
  std::string last = "=";
  last.append(pending.text, pending.sent);
  pending_.erase(found);
  return last;
}

// The counter keeps running, so an old token cannot match a later reply.
void ReplyPieces::clear() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

// The piece after what was sent (more than a piece is left), its end moved
// back off UTF-8 continuation bytes.
std::string ReplyPieces::piece(std::uint64_t token, Pending& pending) const {
  std::size_t end = pending.sent + piece_bytes_;
  while (end > pending.sent + 1 && (static_cast<unsigned char>(pending.text[end]) & 0xC0) == 0x80) --end;
  std::string out = "+" + std::to_string(token) + " ";
  out.append(pending.text, pending.sent, end - pending.sent);
  pending.sent = end;
  return out;
}

}  // namespace larkspine::mail::desktop
