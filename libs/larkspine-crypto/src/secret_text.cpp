#include "larkspine/crypto/secret_text.hpp"

#include <utility>

#include "larkspine/crypto/secret_bytes.hpp"

namespace larkspine::crypto {

SecretText::SecretText(std::string&& text) noexcept : text_(std::move(text)) { wipe(text); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { wipe(text_); }

}  // namespace larkspine::crypto
