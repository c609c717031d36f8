#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace larkspine::crypto {

// A text secret (password, passphrase, token, hex key): wiped when dropped,
// overwritten or moved from. Unlike SecretBytes it can be copied, because
// configurations that carry a password are copied; each copy wipes itself.
class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  explicit SecretText(const char* text) : SecretText(std::string_view(text)) {}
  // Takes the buffer over; whatever the source keeps of it is wiped.
  explicit SecretText(std::string&& text) noexcept;
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  [[nodiscard]] const std::string& str() const noexcept { return text_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace larkspine::crypto
