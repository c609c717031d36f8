/*
 * Hands out memory for secrets from pages it maps itself. Requests up to 4096 bytes are rounded up
 * to a size class with its own free list, all lists sharing one mutex; larger ones get a separate
 * mapping. The size passed on freeing must equal the size asked for, because it alone picks the
 * free list or the length to unmap. Chunks carved into small blocks stay mapped for reuse.
 */
#include "locked_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <new>

namespace larkspine::crypto::detail {

namespace {

// 32 to 4096 bytes in powers of two; a new class fills one 64 KiB mapping.
constexpr std::size_t kSmallestClass = 32;
constexpr std::size_t kLargestClass = 4096;
// 32 doubled seven times is 4096, which makes eight classes. If either limit changes, this has to
// follow, or class_of could index past free_.
constexpr std::size_t kClassCount = 8;
constexpr std::size_t kChunkBytes = 64 * 1024;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_to_pages(std::size_t size) { return (size + page_size() - 1) / page_size() * page_size(); }

// One anonymous mapping, excluded from dumps; locked when RLIMIT_MEMLOCK allows.
std::uint8_t* map_secret_pages(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  (void)::madvise(pages, bytes, MADV_DONTDUMP);
  (void)::mlock(pages, bytes);
  return static_cast<std::uint8_t*>(pages);
}

// Rounds up to the next class: sizes 0 to 32 give 0, 33 gives 1 (64 bytes), 4096 gives 7.
std::size_t class_of(std::size_t size) {
  std::size_t index = 0;
  for (std::size_t block = kSmallestClass; block < size; block *= 2) ++index;
  return index;
}

// The link is stored in the first bytes of the free block itself, so the lists need no memory of
// their own.
struct FreeBlock {
  FreeBlock* next;
};

class SmallBlocks {
 public:
  // The block is not cleared: its first bytes still hold the old link, so the caller has to write
  // before it reads.
  std::uint8_t* take(std::size_t size) {
    const std::size_t index = class_of(size);
    std::lock_guard lock(mutex_);
    if (free_[index] == nullptr) carve(index);
    FreeBlock* block = free_[index];
    free_[index] = block->next;
    return reinterpret_cast<std::uint8_t*>(block);
  }

  void give_back(std::uint8_t* bytes, std::size_t size) noexcept {
    const std::size_t index = class_of(size);
    std::lock_guard lock(mutex_);
    auto* block = reinterpret_cast<FreeBlock*>(bytes);
    block->next = free_[index];
    free_[index] = block;
  }

 private:
  void carve(std::size_t index) {
    const std::size_t block_bytes = kSmallestClass << index;
    std::uint8_t* chunk = map_secret_pages(kChunkBytes);
    // One chunk gives 2048 blocks of 32 bytes or 16 of 4096. Each is pushed to the front, so the
    // last one carved is taken first.
    for (std::size_t offset = 0; offset + block_bytes <= kChunkBytes; offset += block_bytes) {
      auto* block = reinterpret_cast<FreeBlock*>(chunk + offset);
      block->next = free_[index];
      free_[index] = block;
    }
  }

  std::mutex mutex_;
  std::array<FreeBlock*, kClassCount> free_{};
};

// Never destroyed: buffers may be freed by static destructors of other units.
SmallBlocks& small_blocks() {
  static auto* blocks = new SmallBlocks;
  return *blocks;
}

}  // namespace

std::uint8_t* allocate_secret_memory(std::size_t size) {
  if (size <= kLargestClass) return small_blocks().take(size);
  return map_secret_pages(round_to_pages(size));
}

void free_secret_memory(std::uint8_t* bytes, std::size_t size) noexcept {
  if (bytes == nullptr) return;
  if (size <= kLargestClass) {
    small_blocks().give_back(bytes, size);
    return;
  }
  // Rounded just as in allocate_secret_memory, so the whole mapping is released: with 4096-byte
  // pages, 4097 gives 8192 in both places.
  const std::size_t length = round_to_pages(size);
  (void)::munlock(bytes, length);
  (void)::munmap(bytes, length);
}

}  // namespace larkspine::crypto::detail
