#pragma once

// Small owning wrappers over the RNP C API. Every keyring lives in memory only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <larkspine/mail/openpgp/certificate.hpp>

namespace larkspine::mail::openpgp::detail {

// Takes ownership of a buffer RNP allocated and returns it as text ("" for null).
std::string take_string(char* buffer);

class KeyHandle {
 public:
  KeyHandle() = default;
  explicit KeyHandle(rnp_key_handle_t handle) : handle_(handle) {}
  KeyHandle(KeyHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  KeyHandle& operator=(KeyHandle&& other) noexcept;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle();
  [[nodiscard]] rnp_key_handle_t get() const { return handle_; }
  [[nodiscard]] explicit operator bool() const { return handle_ != nullptr; }
  rnp_key_handle_t* out() { return &handle_; }

 private:
  rnp_key_handle_t handle_ = nullptr;
};

class SignatureHandle {
 public:
  explicit SignatureHandle(rnp_signature_handle_t handle) : handle_(handle) {}
  SignatureHandle(const SignatureHandle&) = delete;
  SignatureHandle& operator=(const SignatureHandle&) = delete;
  ~SignatureHandle() { rnp_signature_handle_destroy(handle_); }
  [[nodiscard]] rnp_signature_handle_t get() const { return handle_; }

 private:
  rnp_signature_handle_t handle_;
};

class Input {
 public:
  // The bytes must outlive the input (no copy is made).
  static std::optional<Input> from_memory(std::span<const std::uint8_t> bytes);
  Input(Input&& other) noexcept : input_(other.input_) { other.input_ = nullptr; }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { rnp_input_destroy(input_); }
  [[nodiscard]] rnp_input_t get() const { return input_; }

 private:
  explicit Input(rnp_input_t input) : input_(input) {}
  rnp_input_t input_;
};

// Output into a wiping buffer; growth never leaves stale plaintext behind.
class SecureOutput {
 public:
  // `reserve` bytes are allocated up front so that an expected size needs no regrowth.
  explicit SecureOutput(std::size_t limit, std::size_t reserve = 0);
  SecureOutput(const SecureOutput&) = delete;
  SecureOutput& operator=(const SecureOutput&) = delete;
  ~SecureOutput();
  [[nodiscard]] bool ok() const { return output_ != nullptr; }
  [[nodiscard]] rnp_output_t get() const { return output_; }
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  SecureBytes take() { return std::move(bytes_); }
  [[nodiscard]] const SecureBytes& bytes() const { return bytes_; }

 private:
  static bool write(void* app_ctx, const void* buf, size_t len);
  rnp_output_t output_ = nullptr;
  SecureBytes bytes_;
  std::size_t limit_;
  bool overflowed_ = false;
};

class Ffi {
 public:
  // A fresh in-memory keyring, RNP's log sent away from standard output and standard error,
  // no password ever supplied, keys judged at `time`.
  static std::optional<Ffi> create(std::optional<ReferenceTime> time);
  Ffi(Ffi&& other) noexcept : ffi_(other.ffi_) { other.ffi_ = nullptr; }
  Ffi(const Ffi&) = delete;
  Ffi& operator=(const Ffi&) = delete;
  ~Ffi();
  [[nodiscard]] rnp_ffi_t get() const { return ffi_; }

  // Imports binary or armoured keys; returns RNP's result code.
  rnp_result_t import_keys(std::span<const std::uint8_t> bytes, bool secret);
  [[nodiscard]] KeyHandle locate_fingerprint(std::string_view fingerprint) const;
  // Fingerprints of every primary key in the keyring.
  [[nodiscard]] std::vector<std::string> primary_fingerprints() const;

 private:
  explicit Ffi(rnp_ffi_t ffi) : ffi_(ffi) {}
  rnp_ffi_t ffi_;
};

// Binary form of an armoured blob (RNP's dearmor), or the bytes unchanged when not armoured.
std::optional<SecureBytes> dearmor_if_needed(std::span<const std::uint8_t> bytes);

// Binary packets of a blob: a view of the input when it is not armoured, else its dearmoured copy.
class BinaryView {
 public:
  static std::optional<BinaryView> of(std::span<const std::uint8_t> bytes);
  BinaryView() = default;
  BinaryView(BinaryView&&) noexcept = default;  // a moved vector keeps its buffer, so the view stays valid
  BinaryView(const BinaryView&) = delete;
  BinaryView& operator=(const BinaryView&) = delete;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return view_; }

 private:
  SecureBytes owned_;
  std::span<const std::uint8_t> view_;
};
bool looks_armored(std::span<const std::uint8_t> bytes);
std::size_t count_armor_blocks(std::span<const std::uint8_t> bytes);

std::optional<SecureBytes> export_key(const KeyHandle& primary, bool include_secret, bool armored);

}  // namespace larkspine::mail::openpgp::detail
