#include <locale.h>

#include <gtest/gtest.h>

#include "term/char_width.hpp"
#include "term/char_width_rule.hpp"

using namespace term;

namespace {

// The table is made when the program is built: every code point it holds
// must read as the C library says at run time, under the same rule.
TEST(CharWidth, TheBuiltTableReadsAsTheCLibraryForEveryCodePoint) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  ASSERT_EQ(utf8 != nullptr, widthdetail::gBuiltFromLocale) << "the build and this run differ in the UTF-8 locale";
  locale_t old = utf8 ? uselocale(utf8) : locale_t(nullptr);
  size_t wrong = 0;
  char32_t first = 0;
  for (char32_t c = 0; c < widthdetail::kTableEnd; ++c)
    if (charWidth(c) != widthdetail::libcWidth(c, utf8 != nullptr) && wrong++ == 0) first = c;
  if (utf8) {
    uselocale(old);
    freelocale(utf8);
  }
  EXPECT_EQ(wrong, 0u) << "first at U+" << std::hex << uint32_t(first);
}

TEST(CharWidth, KnownCharactersInEveryPartOfTheTable) {
  const struct {
    char32_t cp;
    int width;
  } cases[] = {
      {U'A', 1},    {0x7f, 1},     {0xe9, 1},     // ASCII, a control, Latin
      {0x301, 0},   {0x200b, 0},   {0xfe0f, 0},   // combining, zero-width space, VS16
      {0x4e2d, 2},  {0xac00, 2},   {0xff21, 2},   // CJK, Hangul, fullwidth
      {0x1f600, 2}, {0x1f44d, 2},  {0x1f3fb, 2},  // emoji and a skin-tone modifier (planes 1-3, two bits each)
      {0x1f1e6, 1}, {0x10000, 1},  {0x20000, 2},  // a regional indicator, Linear B, CJK extension B
      {0x3fffd, 1}, {0xe0041, 0},  {0xe0100, 0},  // past the table: tags and variation selectors
      {0xf0000, 1}, {0x10ffff, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(charWidth(c.cp), c.width) << "U+" << std::hex << uint32_t(c.cp);
}

}  // namespace
