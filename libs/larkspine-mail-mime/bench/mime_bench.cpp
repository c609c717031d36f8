// Throughput of parse_message and sanitize_html next to the raw libraries on the
// same bytes, and the time of each hostile input.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <gumbo.h>

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "larkspine/mail/mime/build.hpp"
#include "larkspine/mail/mime/parse.hpp"
#include "larkspine/mail/mime/sanitize.hpp"

namespace {

using namespace larkspine::mail;
using namespace larkspine::mail::mime;

const char* const kWords[] = {"meeting", "report",   "quarterly", "the",    "and",      "project", "update", "für",
                              "invoice", "schedule", "please",    "review", "attached", "thanks",  "déjà",   "budget"};

std::string words(std::mt19937& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += kWords[rng() % std::size(kWords)];
    out += (i % 12 == 11) ? "\n" : " ";
  }
  return out;
}

std::string newsletter_html(std::mt19937& rng, std::size_t target) {
  std::string html = "<html><head><style>td{font:12px Arial}</style></head><body><table width=\"600\">";
  while (html.size() < target) {
    html += "<tr><td align=\"left\"><font color=\"#333\" face=\"Arial\"><p>" + words(rng, 40) +
            "<a href=\"https://news.example.com/item?id=" + std::to_string(rng() % 100000) +
            "&amp;src=mail\">more</a>"
            "</p><img src=\"https://img.example.com/i" +
            std::to_string(rng() % 1000) + ".png\" width=\"100\" height=\"80\" alt=\"pic\"></font></td></tr>\n";
  }
  return html + "</table></body></html>";
}

struct Corpus {
  std::vector<std::string> messages;
  std::vector<std::string> html_bodies;  // the HTML body of each message, empty when it has none
};

const Corpus& corpus_with_bodies() {
  static const Corpus corpus = [] {
    std::mt19937 rng(42);
    Corpus out;
    for (int i = 0; i < 1000; ++i) {
      OutgoingMessage m;
      m.date = 1'700'000'000 + i;
      m.from = new_mailbox_address("Sender " + std::to_string(i), "sender" + std::to_string(i), "example.org");
      m.to = {new_mailbox_address(std::nullopt, "bob", "example.com"),
              new_mailbox_address("Carol", "carol", "example.net")};
      m.subject = "Re: " + words(rng, 6);
      m.references = {"root" + std::to_string(i) + "@example.org"};
      m.body_text = words(rng, 80 + rng() % 400);
      const int kind = i % 10;
      if (kind >= 4) m.body_html = newsletter_html(rng, 4'000 + rng() % 20'000);
      if (kind >= 7) {
        std::vector<std::uint8_t> bytes(10'000 + rng() % 150'000);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        m.attachments.push_back({"report-" + std::to_string(i) + ".pdf", "application/pdf", std::move(bytes)});
      }
      out.html_bodies.push_back(m.body_html.value_or(""));
      out.messages.push_back(*build_outgoing_message(m));
    }
    return out;
  }();
  return corpus;
}

const std::vector<std::string>& message_corpus() { return corpus_with_bodies().messages; }

std::int64_t corpus_bytes() {
  std::int64_t total = 0;
  for (const std::string& raw : message_corpus()) total += static_cast<std::int64_t>(raw.size());
  return total;
}

void BM_ParseMessage(benchmark::State& state) {
  const auto& corpus = message_corpus();
  for (auto _ : state) {
    for (const std::string& raw : corpus) benchmark::DoNotOptimize(parse_message(raw));
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_ParseMessage)->Unit(benchmark::kMillisecond);

// GMime alone: parse to a message object and release it.
void BM_GMimeRawParse(benchmark::State& state) {
  const auto& corpus = message_corpus();
  g_mime_init();
  for (auto _ : state) {
    for (const std::string& raw : corpus) {
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      benchmark::DoNotOptimize(message);
      if (message != nullptr) g_object_unref(message);
      g_object_unref(parser);
      g_object_unref(stream);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_GMimeRawParse)->Unit(benchmark::kMillisecond);

// Each leaf part's content with its transfer encoding undone, into memory.
void decode_part(GMimeObject*, GMimeObject* part, gpointer) {
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GMimeStream* memory = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, memory);
  benchmark::DoNotOptimize(g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory))->len);
  g_object_unref(memory);
}

// The floor for parse_message: GMime's parse, the decoding of every part, and one
// gumbo parse of each HTML body.
void BM_GMimeAndGumboParse(benchmark::State& state) {
  const Corpus& corpus = corpus_with_bodies();
  g_mime_init();
  for (auto _ : state) {
    for (std::size_t i = 0; i < corpus.messages.size(); ++i) {
      const std::string& raw = corpus.messages[i];
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      if (message != nullptr) {
        g_mime_message_foreach(message, decode_part, nullptr);
        g_object_unref(message);
      }
      g_object_unref(parser);
      g_object_unref(stream);
      const std::string& html = corpus.html_bodies[i];
      if (html.empty()) continue;
      GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
      benchmark::DoNotOptimize(output);
      gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_GMimeAndGumboParse)->Unit(benchmark::kMillisecond);

const std::string& html_document(std::size_t size) {
  static std::string small, large;
  std::string& doc = size < 1'000'000 ? small : large;
  if (doc.empty()) {
    std::mt19937 rng(7);
    doc = newsletter_html(rng, size - 200);
  }
  return doc;
}

void BM_SanitizeHtml(benchmark::State& state) {
  const std::string& doc = html_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sanitize_html(doc));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_SanitizeHtml)->Arg(100 * 1024)->Arg(8 * 1024 * 1024 - 1024)->Unit(benchmark::kMillisecond);

void BM_GumboRawParse(benchmark::State& state) {
  const std::string& doc = html_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_GumboRawParse)->Arg(100 * 1024)->Arg(8 * 1024 * 1024 - 1024)->Unit(benchmark::kMillisecond);

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

void BM_HostileHtml(benchmark::State& state) {
  static const std::string inputs[] = {repeat("<div>", 80'000) + repeat("</div>", 80'000), repeat("<b>x", 400'000),
                                       repeat("url(", MAX_HTML_BYTES / 4)};
  static const char* const names[] = {"80k nested div", "400k <b>x", "8 MiB url("};
  const std::string& input = inputs[state.range(0)];
  state.SetLabel(names[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(sanitize_html(input));
}
BENCHMARK(BM_HostileHtml)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

double status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  return 0;
}

// A letter whose font and link (a long tracking address) are left open after
// its first paragraph, so the parser reopens them in every later one; about
// `size` bytes in all.
std::string letter_left_open(std::size_t size) {
  std::string html =
      "<p><font face=\"Arial, Helvetica, sans-serif\" color=\"#1f1f1f\" size=\"2\">"
      "<a href=\"https://click.example.com/track?u=" +
      std::string(4000, 'q') + "\">Read online</p>";
  for (int i = 0; html.size() < size; ++i) {
    html += "<p>Paragraph " + std::to_string(i) + " of the letter, as it was written.</p>";
  }
  return html;
}

// sanitize_html of that letter at 40 KB, 400 KB and 1 MB: the time, the
// output's size, and the peak resident set above the one at the start (reset
// through /proc/self/clear_refs, read as VmHWM), each also against the input.
void BM_FormattingLeftOpen(benchmark::State& state) {
  const std::string html = letter_left_open(static_cast<std::size_t>(state.range(0)));
  double output = 0, peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double baseline = status_bytes("VmRSS:");
    state.ResumeTiming();
    auto result = sanitize_html(html);
    state.PauseTiming();
    peak_growth = std::max(peak_growth, status_bytes("VmHWM:") - baseline);
    if (!result) {
      state.SkipWithError("refused");
      return;
    }
    output = static_cast<double>(result->html.size());
    result = {};
    state.ResumeTiming();
  }
  const auto input = static_cast<double>(html.size());
  state.counters["input_KB"] = input / 1e3;
  state.counters["output_MB"] = output / 1e6;
  state.counters["output_vs_input"] = output / input;
  state.counters["peak_growth_MB"] = peak_growth / 1e6;
  state.counters["peak_vs_input"] = peak_growth / input;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_FormattingLeftOpen)
    ->Arg(40 * 1000)
    ->Arg(400 * 1000)
    ->Arg(1000 * 1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_HostileMessage(benchmark::State& state) {
  static const std::string tiny_parts = [] {
    std::string raw = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < 511; ++i) raw += "--b\r\n\r\np\r\n";
    return raw + "--b--\r\n";
  }();
  static const std::string header_lines = repeat("X: v\r\n", 1'000'000) + "\r\nbody";
  // Each part sanitised on its own, all of them within the one size and parser bound.
  static const std::string html_parts = [] {
    std::string raw = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < 511; ++i)
      raw += "--b\r\nContent-Type: text/html\r\n\r\n<a href=x>" + repeat("<b>x", 4000) + "\r\n";
    return raw + "--b--\r\n";
  }();
  // Shown up to the text limits, cut with a notice past them.
  static const std::string plain_lines =
      "From: a@b.example\r\nContent-Type: text/plain\r\n\r\n" + repeat("log line\r\n", 1'000'000);
  // A bad sequence after every character: each one a U+FFFD, and the rest decoded on.
  static const std::string bad_sequences =
      "From: a@b.example\r\nContent-Type: text/plain; charset=shift_jis\r\n\r\n" + repeat("\x82\xb1\xff", 2'000'000);
  // An escape before every character of ISO-2022-JP.
  static const std::string escapes = "From: a@b.example\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n\r\n" +
                                     repeat("\x1b$B2q\x1b(I1\x1b(B", 600'000);
  static const std::string* const inputs[] = {&tiny_parts,  &header_lines,  &html_parts,
                                              &plain_lines, &bad_sequences, &escapes};
  static const char* const names[] = {"512 tiny parts",
                                      "1,000,000 header lines",
                                      "511 HTML parts left open",
                                      "1,000,000 plain-text lines",
                                      "6 MB of Shift_JIS, every third byte bad",
                                      "7 MB of ISO-2022-JP, an escape per character"};
  state.SetLabel(names[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(parse_message(*inputs[state.range(0)]));
}
BENCHMARK(BM_HostileMessage)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(3);

// Parses one message per iteration: its time, and the peak resident set above
// the one at the start, also against the input.
void parse_with_peak(benchmark::State& state, const std::string& raw) {
  double peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double baseline = status_bytes("VmRSS:");
    state.ResumeTiming();
    auto parsed = parse_message(raw);
    state.PauseTiming();
    peak_growth = std::max(peak_growth, status_bytes("VmHWM:") - baseline);
    if (!parsed) {
      state.SkipWithError("refused");
      return;
    }
    parsed = {};
    state.ResumeTiming();
  }
  const auto input = static_cast<double>(raw.size());
  state.counters["input_KB"] = input / 1e3;
  state.counters["peak_growth_MB"] = peak_growth / 1e6;
  state.counters["peak_vs_input"] = peak_growth / input;
}

// Hostile HTML bodies, each next to an ordinary HTML message of the same size:
// parse_message (which sanitises the HTML and reads its text) of each, its time
// and the peak resident set above the one at the start, also against the input.
struct HtmlMessage {
  const char* name;
  std::string raw;
};

std::string html_message(std::string_view body) {
  return "From: a@b.example\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + std::string(body);
}

std::string many_attributes(std::size_t count) {
  std::string html = "<p><b";
  for (std::size_t i = 0; i < count; ++i) html += " a" + std::to_string(i) + "=1";
  return html + ">text</b></p>";
}

std::string letter_after_svg(std::size_t paragraphs) {
  std::string html = "<p>Hello,</p><svg width=\"10\" height=\"10\"><circle r=\"4\"/>";
  for (std::size_t i = 0; i < paragraphs; ++i) html += "<p>Line " + std::to_string(i) + " of the letter.</p>";
  return html;
}

const std::vector<HtmlMessage>& hostile_html_messages() {
  static const std::vector<HtmlMessage> messages = [] {
    const std::pair<const char*, std::string> hostile[] = {
        {"one tag of 50,000 attributes", many_attributes(50'000)},
        {"one tag of 200,000 attributes", many_attributes(200'000)},
        {"<a href=x>1<div>2, 340 KB", repeat("<a href=x>1<div>2", 20'000)},
        {"<a href=x>1<div>2, 1.36 MB", repeat("<a href=x>1<div>2", 80'000)},
        {"<a href=x>1<div>2, 5 MB", repeat("<a href=x>1<div>2", 294'000)},
        {"20,000 paragraphs after an unclosed svg", letter_after_svg(20'000)},
    };
    std::vector<HtmlMessage> out;
    for (const auto& [name, body] : hostile) {
      out.push_back({name, html_message(body)});
      std::mt19937 rng(11);
      out.push_back({"  ordinary, the same size", html_message(newsletter_html(rng, body.size()))});
    }
    return out;
  }();
  return messages;
}

void BM_HostileHtmlMessage(benchmark::State& state) {
  const HtmlMessage& message = hostile_html_messages()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(message.name);
  parse_with_peak(state, message.raw);
}
BENCHMARK(BM_HostileHtmlMessage)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->Iterations(3);

// A Content-Type of about 950 KB of RFC 2231 parameters (whole, or each a
// first section; with escaped NULs) beside one of the same size without the
// stars, whose parameters are read by the library alone: parse_message of the
// header block, as a folder's listing parses it; and an attachment's part
// header of 1.8 MB of them beside one without the stars, the whole message. The time, and the peak
// resident set above the one at the start, also against the input. The
// library's allocator keeps what an earlier case took, so the peak of a case
// is its own when it runs alone (--benchmark_filter=BM_HostileParameters/N/).
std::string parameters(std::string_view written, std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += i % 100 == 0 ? ";\r\n p" : "; p";  // folded every hundred
    out += std::to_string(i);
    out += written;
  }
  return out;
}

std::string parameter_header(std::string_view written) {
  return "From: a@b.example\r\nSubject: parameters\r\nContent-Type: text/plain" + parameters(written, 950 * 1000) +
         "\r\n\r\n";
}

// An attachment whose part header holds 1.8 MB of them, its name after them.
std::string parameter_part(std::string_view written) {
  return "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ntext\r\n--b\r\n"
         "Content-Type: application/octet-stream\r\nContent-Disposition: attachment" +
         parameters(written, 1800 * 1000) + ";\r\n filename*=iso-8859-1''%93a%94.pdf\r\n\r\nAAAA\r\n--b--\r\n";
}

void BM_HostileParameters(benchmark::State& state) {
  static const std::string inputs[] = {parameter_header("*=utf-8''x"),   parameter_header("=xxxxxxxxxx"),
                                       parameter_header("*=utf-8''%00"), parameter_header("*0*=utf-8''x"),
                                       parameter_part("*=utf-8''x"),     parameter_part("=xxxxxxxxxx")};
  static const char* const names[] = {"950 KB of p<i>*=utf-8''x",
                                      "950 KB of p<i>=x, the same size without stars",
                                      "950 KB of p<i>*=utf-8''%00",
                                      "950 KB of p<i>*0*=utf-8''x",
                                      "a part header of 1.8 MB of p<i>*=utf-8''x",
                                      "a part header of 1.8 MB of p<i>=x"};
  const std::string& raw = inputs[state.range(0)];
  state.SetLabel(names[state.range(0)]);
  parse_with_peak(state, raw);
}
BENCHMARK(BM_HostileParameters)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
