#include "common/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

using namespace std::string_literals;

struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(QuotedFormTest, EscapesQuotesBackslashesControlsAndInvalidBytes) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"out/manifest.json", R"("out/manifest.json")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x9C\x85", "\"caf\xC3\xA9 \xE2\x9C\x85\""},  // valid UTF-8 kept
      {"bad\xFFtail", R"("bad\xFFtail")"},
      {"\xE2\x28q", R"("\xE2(q")"},  // an invalid sequence costs only its bad byte
      {"end\xE2\x82", R"("end\xE2\x82")"},  // incomplete at the end
      {"\xC3\xA9\xC0\x80\"", R"("é\xC0\x80\"")"},
  };
  for (const QuoteCase& c : cases) {
    // Printing the size instead of the text keeps failure output readable when the input holds a
    // NUL or invalid bytes.
    EXPECT_EQ(quoted_form(c.text), c.quoted) << "input size " << c.text.size();
  }
}

}  // namespace
}  // namespace mosaicor
