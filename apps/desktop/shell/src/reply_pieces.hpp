// A long reply of the window's bridge, handed to the page in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::desktop {

// WebKit copies a reply's text several times on its way to the page (into
// its own string, an IPC message, shared memory), so a reply of tens of
// megabytes would cost several times its size at once. An envelope longer
// than a piece goes out in pieces, each cut at a UTF-8 character boundary:
// the first answers the request, marked "+<token> "; each "+<token>" that the
// bridge's world posts then gets the next one, the last marked "=". Pieces
// not asked for are dropped by clear() (the page loaded again).
inline constexpr std::size_t kReplyPieceBytes = std::size_t{4} << 20;

class ReplyPieces {
 public:
  explicit ReplyPieces(std::size_t piece_bytes = kReplyPieceBytes) : piece_bytes_(piece_bytes) {}

  // What to reply with now: the envelope itself, or its first piece.
  [[nodiscard]] std::string first(std::string envelope);
  // The next piece for a "+<token>" request; none when the token names no reply.
  [[nodiscard]] std::optional<std::string> next(std::string_view request);
  void clear();

 private:
  struct Pending {
    std::string text;
    std::size_t sent = 0;
  };
  std::string piece(std::uint64_t token, Pending& pending) const;

  const std::size_t piece_bytes_;
  std::mutex mutex_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t last_token_ = 0;
};

}  // namespace larkspine::mail::desktop
