// A small coverage-guided fuzzing driver for targets written against the
// libFuzzer entry point. Code is built with g++'s -fsanitize-coverage=trace-pc;
// every new edge (caller address) seen keeps the input in the corpus.
// Usage: fuzz_<what> [-max_total_time=S] [-seed=N] [-max_len=N] [corpus dirs or files...]
// An input that ends the run (an abort, a fault, a sanitizer's report) is
// written to crash-<pid>.bin in the working directory, to be replayed as a file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Must stay a power of two, because the callback uses kMapSize - 1 as a bit mask.
constexpr std::size_t kMapSize = 1 << 16;
// g_map holds the slots hit by the current run and is cleared before each one; g_seen gathers them
// over the whole process.
std::uint8_t g_map[kMapSize];
bool g_seen[kMapSize];

// The input being run, for the crash handlers.
const std::vector<std::uint8_t>* g_current = nullptr;

// Async-signal-safe: open, write and close only.
void write_current_input() {
  // Null between runs, so a fault outside the target writes no file.
  if (g_current == nullptr) return;
  char name[40] = "crash-";
  char digits[20];
  int count = 0;
  // Digits come out lowest first, 123 as 3, 2, 1, and are copied in reverse below. The count test
  // yields one digit even for zero.
  for (auto pid = static_cast<unsigned long>(::getpid()); pid != 0 || count == 0; pid /= 10) {
    digits[count++] = static_cast<char>('0' + pid % 10);
  }
  // The length of "crash-". With at most 20 digits, ".bin" and the terminator the name needs 31
  // bytes of the 40.
  std::size_t at = 6;
  while (count > 0) name[at++] = digits[--count];
  for (const char c : std::string_view(".bin")) name[at++] = c;
  name[at] = '\0';
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t written = 0;
  // write may take only part of the data, so it is repeated from where the last call stopped.
  while (written < g_current->size()) {
    const ssize_t n = ::write(fd, g_current->data() + written, g_current->size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static constexpr char kNote[] = "fuzz: the failing input was written to crash-<pid>.bin\n";
  (void)!::write(2, kNote, sizeof kNote - 1);
}

// Saves the input first, then restores the default action and raises the signal again, so the
// process still ends by that signal and its parent sees the real cause.
extern "C" void on_fatal_signal(int signal_number) {
  write_current_input();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

// Called by AddressSanitizer and UndefinedBehaviorSanitizer before they end the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

// The return address identifies the instrumented place. Folding its upper bits into the lower 16
// picks the slot: 0x401234 ^ 0x40 is 0x401274, masked to 0x1274. Addresses that share a slot count
// as one edge.
extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  g_map[(pc ^ (pc >> 16)) & (kMapSize - 1)] = 1;
}

namespace {

// Runs one input and tells whether it hit a slot no earlier run had hit. Those slots are marked as
// seen at once, so the same input returns true only the first time. How often a slot is hit plays
// no part. The input must stay alive and unchanged during the call, since the crash handlers read
// it through g_current.
bool run_and_check_new(const std::vector<std::uint8_t>& input) {
  std::memset(g_map, 0, sizeof g_map);
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
  bool fresh = false;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (g_map[i] && !g_seen[i]) {
      g_seen[i] = true;
      fresh = true;
    }
  }
  return fresh;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Applies one to four random edits in place. Edits that index into the data skip empty input,
// where the modulo would divide by zero; insertion and splicing can still make it grow again.
void mutate(std::vector<std::uint8_t>& data, std::mt19937_64& rng, std::size_t max_len,
            const std::vector<std::vector<std::uint8_t>>& corpus) {
  static constexpr std::uint8_t kInteresting[] = {0,   1,   0x7f, 0x80, 0xff, '"', '\\', '{',  '}', '[', ']',
                                                  ',', ':', '=',  '<',  '>',  '/', '\n', '\r', ' ', '0', 'A'};
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!data.empty()) data[rng() % data.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte
        if (!data.empty()) data[rng() % data.size()] = kInteresting[rng() % sizeof kInteresting];
        break;
      case 2:  // insert a byte
        if (data.size() < max_len)
          data.insert(data.begin() + static_cast<long>(rng() % (data.size() + 1)),
                      kInteresting[rng() % sizeof kInteresting]);
        break;
      case 3:  // erase a range
        if (!data.empty()) {
          const std::size_t at = rng() % data.size();
          // Keeps the range inside the data: with 10 bytes and at = 7, len is 1 to 3.
          const std::size_t len = 1 + rng() % std::min<std::size_t>(8, data.size() - at);
          data.erase(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + len));
        }
        break;
      case 4:  // duplicate a range
        if (!data.empty() && data.size() < max_len) {
          const std::size_t at = rng() % data.size();
          const std::size_t len = 1 + rng() % std::min<std::size_t>(32, data.size() - at);
          // Copied out first, because a vector's insert must not be given iterators into that same
          // vector.
          std::vector<std::uint8_t> piece(data.begin() + static_cast<long>(at),
                                          data.begin() + static_cast<long>(at + len));
          data.insert(data.begin() + static_cast<long>(rng() % (data.size() + 1)), piece.begin(), piece.end());
        }
        break;
      case 5:  // splice with another corpus entry
        if (!corpus.empty()) {
          const auto& other = corpus[rng() % corpus.size()];
          if (!other.empty()) {
            const std::size_t at = rng() % other.size();
            // Keeps a random prefix, from nothing to the whole input, and appends the other
            // entry's tail: "abcd" cut to 2 with "wxyz" from 1 gives "abxyz".
            data.resize(std::min(data.size(), static_cast<std::size_t>(rng() % (data.size() + 1))));
            data.insert(data.end(), other.begin() + static_cast<long>(at), other.end());
          }
        }
        break;
      default:  // random byte
        if (!data.empty()) data[rng() % data.size()] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  // Duplicating and splicing can overshoot max_len within a round, so the limit is enforced once
  // here.
  if (data.size() > max_len) data.resize(max_len);
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 10;
  std::uint64_t seed = 1;
  std::size_t max_len = 4096;
  std::vector<std::vector<std::uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // rfind with position 0 matches only at the start, making it a prefix test; the offsets added
    // below are the prefix lengths.
    if (arg.rfind("-max_total_time=", 0) == 0) {
      max_seconds = std::atof(arg.c_str() + 16);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-max_len=", 0) == 0) {
      max_len = std::strtoull(arg.c_str() + 9, nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
      }
    } else if (std::filesystem::is_regular_file(arg)) {
      corpus.push_back(read_file(arg));
    }
  }
  for (const int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal_number, on_fatal_signal);
  // The weak symbol is null when no sanitizer runtime provides it.
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(write_current_input);
  // The loop below picks an entry modulo the corpus size, so there must be at least one, if only
  // the empty input.
  if (corpus.empty()) corpus.push_back({});
  // Records the edges the given inputs already reach, so that only mutants going beyond them are
  // kept. It runs before the deadline is set and without applying max_len, so a saved crash file
  // is replayed whole even with a time of 0.
  for (const auto& input : corpus) run_and_check_new(input);

  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per 256 runs to keep its cost low, so the run can pass the deadline
    // by up to one batch.
    for (int batch = 0; batch < 256; ++batch) {
      // A copy, so the corpus entry itself stays as it was.
      std::vector<std::uint8_t> input = corpus[rng() % corpus.size()];
      mutate(input, rng, max_len, corpus);
      if (run_and_check_new(input)) corpus.push_back(std::move(input));
      ++runs;
    }
  }
  // Counts occupied slots, so colliding edges make this lower than the true number.
  std::size_t edges = 0;
  for (bool seen : g_seen) edges += seen;
  std::printf("fuzz: %llu runs, corpus %zu, edges %zu, no crash\n", static_cast<unsigned long long>(runs),
              corpus.size(), edges);
  return 0;
}
