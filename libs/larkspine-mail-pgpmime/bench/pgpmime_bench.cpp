// Decrypt+verify of large messages against the rnp command-line tool on the same bytes,
// the PGP/MIME line-ending and multipart passes on 64 MiB, and the opening of a
// 1 MB HTML message against one gumbo parse of its HTML.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ctime>
#include <map>
#include <random>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <larkspine/mail/openpgp/message.hpp>
#include <larkspine/mail/pgpmime/entity.hpp>
#include <larkspine/mail/pgpmime/open.hpp>

namespace larkspine::mail::pgpmime {
namespace {

namespace fs = std::filesystem;

fs::path data_dir() {
  // Three parent_path calls climb from the file to bench, then to larkspine-mail-pgpmime, then to
  // libs. The path comes from the compiler, so the source tree must still be in place at run time,
  // and a relative __FILE__ also ties the run to the right working directory.
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "larkspine-mail-openpgp/tests/data";
}

std::vector<std::uint8_t> read(const fs::path& path) {
  // A file that cannot be opened comes back as an empty vector, with no error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A binary message of about `mib` MiB (at most the 64 MiB bound): encrypted to "ours",
// signed by Alice, uncompressed.
std::vector<std::uint8_t> make_message(std::size_t mib) {
  rnp_ffi_t ffi = nullptr;
  rnp_ffi_create(&ffi, "GPG", "GPG");
  // Encrypting needs the recipient's public key and signing needs the sender's secret one, hence
  // the different halves of the two pairs.
  for (const char* name : {"ours.pub.asc", "alice.sec.asc"}) {
    const auto key = read(data_dir() / name);
    rnp_input_t in = nullptr;
    // The last argument, false, means rnp reads from key without copying it, so the buffer must
    // outlive the input; both end within this iteration.
    rnp_input_from_memory(&in, key.data(), key.size(), false);
    rnp_import_keys(ffi, in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
    rnp_input_destroy(in);
  }
  std::string plaintext = "Content-Type: text/plain\r\n\r\n";
  // The 64 KiB held back leave room for the packets that encryption and signing add, so the
  // finished message stays within the bound. For 25 the target is 26214400 bytes; for 64 the cap
  // applies and the target is kMaxMessageBytes - 65536.
  const std::size_t target = std::min<std::size_t>(mib << 20, kMaxMessageBytes - 65536);
  // The target includes the header already in the string; the rest is filled with 'x'.
  plaintext.resize(target, 'x');
  rnp_input_t in = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(), false);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_op_encrypt_t op = nullptr;
  rnp_op_encrypt_create(&op, ffi, in, out);
  rnp_key_handle_t ours = nullptr, alice = nullptr;
  rnp_locate_key(ffi, "userid", "Ours <ours@example.org>", &ours);
  rnp_locate_key(ffi, "userid", "Alice <alice@example.org>", &alice);
  rnp_op_encrypt_add_recipient(op, ours);
  rnp_op_encrypt_add_signature(op, alice, nullptr);
  // A run of one letter would compress to almost nothing, and the benchmark would then decrypt far
  // fewer bytes than its argument says.
  rnp_op_encrypt_set_compression(op, "Uncompressed", 0);
  rnp_op_encrypt_set_aead(op, "None");
  rnp_op_encrypt_execute(op);
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_output_memory_get_buf(out, &buf, &len, false);
  // The buffer still belongs to out, because rnp_output_memory_get_buf was asked not to copy, so
  // the bytes are copied here before out is destroyed.
  std::vector<std::uint8_t> message(buf, buf + len);
  rnp_op_encrypt_destroy(op);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  rnp_key_handle_destroy(ours);
  rnp_key_handle_destroy(alice);
  rnp_ffi_destroy(ffi);
  return message;
}

// One message size with its files. dir doubles as the rnp home directory: it holds the imported
// keys as well as message_file, which has the same bytes as message.
struct Fixture {
  fs::path dir;
  fs::path message_file;
  std::vector<std::uint8_t> message;
};

// The temporary directories go when the benchmark ends.
struct FixtureCache {
  std::map<std::size_t, Fixture> entries;
  ~FixtureCache() {
    for (auto& [mib, f] : entries) {
      std::error_code ec;
      fs::remove_all(f.dir, ec);
    }
  }
};

// Builds the fixture for a size on first use and hands out the same one afterwards, so key import
// and encryption stay out of the timed loops. std::map does not move its nodes, so a returned
// reference stays valid while other sizes are added.
Fixture& fixture(std::size_t mib) {
  static FixtureCache fixtures;
  auto& cache = fixtures.entries;
  auto found = cache.find(mib);
  if (found != cache.end()) return found->second;
  Fixture f;
  std::string templ = (fs::temp_directory_path() / "larkspine-bench-XXXXXX").string();
  f.dir = ::mkdtemp(templ.data());
  f.message = make_message(mib);
  f.message_file = f.dir / "message.pgp";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before another process opens it.
  std::ofstream(f.message_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.message.data()), static_cast<std::streamsize>(f.message.size()));
  // The tool needs our secret key to decrypt and Alice's public key to check her signature.
  for (const char* key : {"ours.sec.asc", "alice.pub.asc"}) {
    const std::string import =
        "rnpkeys --homedir '" + f.dir.string() + "' --import '" + (data_dir() / key).string() + "' >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(import.c_str());
  }
  return cache.emplace(mib, std::move(f)).first->second;
}

// Outcome of one child process. peak_kib is ru_maxrss as Linux reports it, in KiB.
struct Run {
  double seconds;
  long peak_kib;
};

// Runs `work` in a child process and reports its wall time and peak resident memory.
template <class Work>
Run in_child(Work work) {
  // The clock starts before fork, so the time covers process creation and, where work calls exec,
  // the start of the new program.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // If work returns, the child leaves through _exit, which skips static destructors. A normal
    // exit would run ~FixtureCache in the child and delete directories the parent still uses.
    work();
    ::_exit(0);
  }
  int status = 0;
  // wait4 fills in the usage of the one child it waited for; getrusage with RUSAGE_CHILDREN would
  // mix in the rnpkeys runs made earlier.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Run{seconds, usage.ru_maxrss};
}

Run rnp_cli(const Fixture& f) {
  // A successful exec replaces the child, so the lambda does not return. The home directory is the
  // fixture's own, where the keys were imported beforehand.
  return in_child([&] {
    // To standard output, thrown away: an output path is replaced by a new file.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 1);
    ::execlp("rnp", "rnp", "--homedir", f.dir.c_str(), "--password", "ours-pass", "--decrypt", "--output", "-",
             f.message_file.c_str(), static_cast<char*>(nullptr));
  });
}

// In the re-executed measuring process: read the message, decrypt it once, exit.
const bool kMeasuringChild = [] {
  const char* file = std::getenv("LARKSPINE_BENCH_DECRYPT_ONE");
  // This initialiser runs before main. Without the variable it returns false and the benchmarks
  // start as usual; with it, the variable holds the path of the message, and the process ends
  // inside this lambda without reaching main.
  if (file == nullptr) return false;
  const auto message = read(file);
  auto identity = openpgp::unlock_secret_keys(*openpgp::import_private_key(read(data_dir() / "ours.sec.asc")),
                                              std::vector<std::uint8_t>{'o', 'u', 'r', 's', '-', 'p', 'a', 's', 's'});
  const std::vector<openpgp::KnownCertificate> known = {
      {*openpgp::import_certificate(read(data_dir() / "alice.pub.asc")), openpgp::PeerTrust::VerifiedKey,
       "alice@example.org"}};
  const auto result = openpgp::decrypt_message_now(message, *identity, known, std::nullopt);
  // _Exit ends the process without destructors or atexit handlers, so no cleanup work follows the
  // one decryption. The exit status tells whether it succeeded.
  std::_Exit(result.has_value() ? 0 : 1);
}();

// Combines three measurements: the time of decryption inside this process, the peak memory of a
// re-executed copy of this program, and both figures for the rnp tool. The fixture and the
// unlocked identity are prepared before the loop, so their cost is not counted.
void BM_DecryptVerify(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  Fixture& f = fixture(mib);
  auto identity = openpgp::unlock_secret_keys(*openpgp::import_private_key(read(data_dir() / "ours.sec.asc")),
                                              std::vector<std::uint8_t>{'o', 'u', 'r', 's', '-', 'p', 'a', 's', 's'});
  const std::vector<openpgp::KnownCertificate> known = {
      {*openpgp::import_certificate(read(data_dir() / "alice.pub.asc")), openpgp::PeerTrust::VerifiedKey,
       "alice@example.org"}};
  // The time is summed by hand because the ratio with the tool needs it in seconds as a plain
  // number, which the loop does not hand back.
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = openpgp::decrypt_message_now(f.message, *identity, known, std::nullopt);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(result);
  }
  seconds /= static_cast<double>(state.iterations());
  // Peak memory of a fresh process that reads the file and decrypts it once, as the rnp tool does.
  const Run ours = in_child([&] {
    ::setenv("LARKSPINE_BENCH_DECRYPT_ONE", f.message_file.c_str(), 1);
    ::execl("/proc/self/exe", "bench", static_cast<char*>(nullptr));
  });
  // The tool's time is that of a whole process, including startup and reading the file, while
  // ours_s is the mean of the decrypt calls alone.
  const Run theirs = rnp_cli(f);
  state.counters["ours_s"] = seconds;
  state.counters["rnp_cli_s"] = theirs.seconds;
  // A ratio below 1 means less time than the tool took; peak_ratio reads the same way for memory.
  state.counters["time_ratio"] = seconds / theirs.seconds;
  state.counters["ours_peak_MiB"] = static_cast<double>(ours.peak_kib) / 1024.0;
  state.counters["rnp_cli_peak_MiB"] = static_cast<double>(theirs.peak_kib) / 1024.0;
  state.counters["peak_ratio"] = static_cast<double>(ours.peak_kib) / static_cast<double>(theirs.peak_kib);
  state.counters["bytes"] = static_cast<double>(f.message.size());
}
// The arguments are sizes in MiB, and 64 is the one that make_message cuts back to fit the bound.
BENCHMARK(BM_DecryptVerify)->Arg(1)->Arg(25)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

std::vector<std::uint8_t> lf_text(std::size_t bytes) {
  std::vector<std::uint8_t> text(bytes, 'a');
  // Each full line is 71 letters and a bare LF. With 150 bytes, LFs land at 71 and 143, and the
  // last 6 letters have no line end.
  for (std::size_t i = 71; i < bytes; i += 72) text[i] = '\n';
  return text;
}

void BM_CanonicalizeLineEndings64MiB(benchmark::State& state) {
  // 64 MiB is 67108864 bytes, which makes 932067 bare LFs and no CR at all.
  const auto text = lf_text(64u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(canonicalize_line_endings(text));
  // Throughput counts input bytes, whatever the length of the output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CanonicalizeLineEndings64MiB)->Unit(benchmark::kMillisecond);

void BM_SplitMultipart64MiB(benchmark::State& state) {
  // Gives 4194240 bytes of text per part. Delimiter (14 bytes) and closing CRLF (2) bring a part
  // to 4194256, sixteen parts plus the 16-byte final delimiter come to 67108112, and the body ends
  // up 752 bytes short of 64 MiB.
  const std::size_t part = (64u << 20) / 16 - 64;
  std::vector<std::uint8_t> body;
  for (int i = 0; i < 16; ++i) {
    const std::string delimiter = "--=-boundary\r\n";
    body.insert(body.end(), delimiter.begin(), delimiter.end());
    const auto text = lf_text(part);
    body.insert(body.end(), text.begin(), text.end());
    // In MIME the CRLF before a delimiter line belongs to the delimiter and not to the part, so
    // the part's content is the text alone.
    body.push_back('\r');
    body.push_back('\n');
  }
  const std::string close = "--=-boundary--\r\n";
  body.insert(body.end(), close.begin(), close.end());
  // The boundary is passed as a Content-Type header would give it, without the two leading dashes
  // seen in the body.
  for (auto _ : state) benchmark::DoNotOptimize(split_multipart(body, "=-boundary"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SplitMultipart64MiB)->Unit(benchmark::kMillisecond);

// Newsletter-like HTML of about `target` bytes: nested tables, fonts, links and
// images, with the odd paragraph left open around a block (as mailers write them).
// `shape` 1 adds a table inside a paragraph every few rows, 2 a form around the
// rows and stray text between them: shapes the sanitiser settles by parsing its
// own output again.
std::string newsletter_html(std::size_t target, int shape) {
  // The fixed seed repeats the same words from run to run, so timings compare the same input.
  std::mt19937 rng(11);
  static constexpr const char* kWords[] = {"offer", "week",  "garden", "news",  "update", "price",
                                           "store", "local", "event",  "today", "member", "read"};
  auto words = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out.push_back(' ');
      out += kWords[rng() % std::size(kWords)];
    }
    return out;
  };
  std::string html = "<html><head><style>td{font:12px Arial}</style></head><body><center>";
  if (shape == 2) html += "<form action=\"https://news.example.com/subscribe\">";
  html += "<table width=\"600\" cellpadding=\"0\">";
  // Size is tested before a row is added, so the result passes target by at most one row plus the
  // closing tags.
  for (int row = 0; html.size() < target; ++row) {
    html += "<tr><td align=\"left\"><font color=\"#333\" face=\"Arial\"><p>" + words(30) +
            " <a href=\"https://news.example.com/item/" + std::to_string(row) + "\">" + words(3) + "</a></p>";
    // Rows 0, 8, 16 and so on leave the first paragraph open; an HTML parser closes it by itself
    // when the div starts.
    if (row % 8 == 0) html += "<p>" + words(10) + "<div>" + words(12) + "</div>";
    // Rows 4, 12, 20 and so on, so this never falls on a row with the open paragraph above. The
    // page has no doctype, and in the resulting quirks mode a table does not close an open
    // paragraph but nests in it.
    if (shape == 1 && row % 8 == 4) html += "<p>" + words(4) + "<table><tr><td>" + words(6) + "</td></tr></table></p>";
    html += "<img src=\"https://img.example.com/" + std::to_string(row) + ".png\" width=\"600\" alt=\"" + words(2) +
            "\"></font></td></tr>\r\n";
    // Text directly between table rows is not allowed there, so an HTML parser moves it out in
    // front of the table.
    if (shape == 2 && row % 8 == 4) html += words(3) + "\r\n";
  }
  html += "</table>";
  if (shape == 2) html += "</form>";
  return html + "</center></body></html>";
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  // Joins seconds and nanoseconds: 2 s and 500000000 ns give 2.5. The clock adds up all threads of
  // the process, so work moved to another thread still counts.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// open_message of a clear 1 MB HTML message and one gumbo parse of the same
// HTML, alternated in each iteration so both see the same load. CPU time of
// the process, which the other work on the machine does not inflate.
void BM_OpenHtmlMessageAgainstGumbo(benchmark::State& state) {
  const std::string html = newsletter_html(1'000'000, static_cast<int>(state.range(0)));
  const std::string raw =
      "From: Alice <alice@example.org>\r\nTo: Ours <ours@example.org>\r\nSubject: Newsletter\r\n"
      "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <news@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
      html;
  // The key library is started by one handle of its own before the engine's first use.
  if (rnp_ffi_t ffi = nullptr; rnp_ffi_create(&ffi, "GPG", "GPG") == RNP_SUCCESS) rnp_ffi_destroy(ffi);
  openpgp::AccountPgpEngine engine;
  auto identity = openpgp::unlock_secret_keys(*openpgp::import_private_key(read(data_dir() / "ours.sec.asc")),
                                              std::vector<std::uint8_t>{'o', 'u', 'r', 's', '-', 'p', 'a', 's', 's'});
  // The identity is moved into the engine, so the local variable must not be used after this.
  openpgp::set_engine_identity(engine, std::move(*identity), new_mailbox_address("Ours", "ours", "example.org"));
  double open_cpu = 0;
  double gumbo_cpu = 0;
  for (auto _ : state) {
    double start = process_cpu_seconds();
    auto opened = open_message(engine, as_bytes(raw), 1800000000);
    // The first reading stops here, ahead of the checks, and start is set again before gumbo runs,
    // so the checks count towards neither side.
    open_cpu += process_cpu_seconds() - start;
    if (!opened) state.SkipWithError(opened.error().diagnostic.value_or(opened.error().message).c_str());
    // A message opened without its HTML would have skipped the work being compared, so it counts
    // as a failure and not as a fast run.
    if (opened && !opened->message.sanitized_html) state.SkipWithError("the message shows no HTML");
    benchmark::DoNotOptimize(opened);
    start = process_cpu_seconds();
    // Gumbo's tree points into the html buffer, which therefore has to outlive output. Freeing the
    // tree is part of the measured cost, since the second reading is taken after the destroy call.
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    gumbo_cpu += process_cpu_seconds() - start;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["open_cpu_s"] = open_cpu / n;
  state.counters["gumbo_cpu_s"] = gumbo_cpu / n;
  // Both sums cover the same iterations, so their ratio equals the ratio of the two means.
  state.counters["cpu_ratio"] = open_cpu / gumbo_cpu;
  state.counters["html_bytes"] = static_cast<double>(html.size());
}
// The range 0 to 2 covers the plain page and the two special shapes of newsletter_html, with
// twenty iterations each.
BENCHMARK(BM_OpenHtmlMessageAgainstGumbo)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace larkspine::mail::pgpmime
