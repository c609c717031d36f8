// Properties of the sanitiser over public HTML test inputs (tree-construction
// cases and XSS payloads): we use only their inputs and check our own rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "larkspine/mail/mime/sanitize.hpp"
#include "sanitize/url.hpp"

namespace larkspine::mail::mime {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives an empty string. For the payload file json::parse then throws, so
// missing data fails the test instead of passing unnoticed.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gathers the bare HTML inputs from both sets. From the .dat files only the #data sections are
// taken; the expected trees and errors in the other sections are skipped. Files come in whatever
// order the directory gives, so nothing may depend on an input's position.
std::vector<std::string> corpus() {
  std::vector<std::string> inputs;
  const fs::path base = fs::path(LARKSPINE_TEST_DATA_DIR) / "html";
  for (const auto& entry : fs::directory_iterator(base / "html5lib-tree-construction")) {
    if (entry.path().extension() != ".dat") continue;
    std::istringstream lines(read_file(entry.path()));
    std::string line, data;
    bool in_data = false;
    while (std::getline(lines, line)) {
      if (line == "#data") {
        in_data = true;
        data.clear();
        continue;
      }
      // The next line that starts with # ends the input. For "#data", "<p>One", "#errors" the
      // collected text is "<p>One\n", and dropping the last newline leaves "<p>One". Newlines
      // between the lines of a longer input stay.
      if (in_data && line.starts_with("#")) {
        // An empty section has collected nothing, and pop_back on an empty string is undefined.
        // The empty input is still added to the list.
        if (!data.empty()) data.pop_back();  // the newline before the next section
        inputs.push_back(data);
        in_data = false;
        continue;
      }
      if (in_data) data += line + "\n";
    }
  }
  const auto payloads = nlohmann::json::parse(read_file(base / "dompurify-payloads" / "payloads.json"));
  for (const auto& item : payloads) inputs.push_back(item.at("payload").get<std::string>());
  return inputs;
}

// Start tags of the output with their attribute names and values, read the
// simple way our serialiser writes them.
struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Not a general HTML reader: it relies on every attribute being written with one blank before it
// and a value in double quotes. End tags are skipped. Values are returned as written, with no
// character references decoded.
std::vector<Tag> tags_of(const std::string& html) {
  std::vector<Tag> tags;
  for (std::size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    if (i + 1 >= html.size() || html[i + 1] == '/') continue;
    Tag tag;
    std::size_t k = i + 1;
    while (k < html.size() && html[k] != ' ' && html[k] != '>') tag.name.push_back(html[k++]);
    // At the top of each turn k stands on the blank before an attribute. In <p align="center"> it
    // starts at 2, "=\"" is found at 8 and the closing quote at 16, which gives "align" and
    // "center". Then k is 17, at the ">", and the loop ends; another blank there would begin the
    // next attribute.
    while (k < html.size() && html[k] == ' ') {
      const std::size_t eq = html.find("=\"", k);
      const std::size_t close = html.find('"', eq + 2);
      tag.attributes.emplace_back(html.substr(k + 1, eq - k - 1), html.substr(eq + 2, close - eq - 2));
      k = close + 1;
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

TEST(SanitizeCorpus, OutputIsAFixpointWithoutActiveOrRemoteContent) {
  const std::vector<std::string> inputs = corpus();
  // Without this lower limit a data set that yielded nothing would let the loop below pass without
  // checking anything.
  ASSERT_GT(inputs.size(), 1000u);
  // The full list of attributes the output may carry on any element. An attribute newly allowed by
  // the sanitiser must be added here too; src, style, class and id are absent.
  const std::vector<std::string> allowed_attributes = {"dir",
                                                       "lang",
                                                       "title",
                                                       "href",
                                                       "alt",
                                                       "width",
                                                       "height",
                                                       "align",
                                                       "border",
                                                       "cellpadding",
                                                       "cellspacing",
                                                       "summary",
                                                       "valign",
                                                       "colspan",
                                                       "rowspan",
                                                       "scope",
                                                       "span",
                                                       "start",
                                                       "type",
                                                       "reversed",
                                                       "value",
                                                       "color",
                                                       "face",
                                                       "size",
                                                       "datetime",
                                                       "noshade",
                                                       "rel",
                                                       std::string(BLOCKED_SRC_ATTRIBUTE),
                                                       std::string(BLOCKED_IMAGE_ATTRIBUTE)};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    auto first = sanitize_html(input);
    ASSERT_TRUE(first.has_value());
    // Sanitising the output again must change nothing. A difference would mean that the parser
    // reads our output as other markup than the first pass meant to write.
    auto second = sanitize_html(first->html);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->html, first->html);
    for (const Tag& tag : tags_of(first->html)) {
      // The tags are looked for in the output, not the input. Script runs code, style can load
      // through url(), and svg can hold both.
      EXPECT_NE(tag.name, "script");
      EXPECT_NE(tag.name, "svg");
      EXPECT_NE(tag.name, "style");
      for (const auto& [name, value] : tag.attributes) {
        EXPECT_NE(std::find(allowed_attributes.begin(), allowed_attributes.end(), name), allowed_attributes.end())
            << name;
        // No allowed name starts with "on", so the check above catches these too; this one names
        // the event handler case directly.
        EXPECT_FALSE(name.starts_with("on")) << name;
        if (name == "href") {
          // A link must be absolute to remain in the output. The check is an ASSERT because the
          // scheme is read from the result next, so a failure here ends the test for the remaining
          // inputs.
          auto parsed = url::parse_absolute(value);
          ASSERT_TRUE(parsed.has_value()) << value;
          EXPECT_TRUE(parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto" ||
                      parsed->scheme == "tel")
              << value;
        }
      }
      if (tag.name == "img") {
        // Nothing that loads: no src, only the blocked marker.
        for (const auto& attribute : tag.attributes) EXPECT_NE(attribute.first, "src");
      }
    }
  }
}

}  // namespace
}  // namespace larkspine::mail::mime
