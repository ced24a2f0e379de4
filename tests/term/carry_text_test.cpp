/*
 * Checks the text carried from one terminal generation to the next. An emulator's scrollback and
 * screen are rendered as styled lines, appended to the older carry and closed with a divider, and
 * the result is then trimmed from the front. Trimming keeps the newest text within a byte limit
 * and a line-end limit, and puts a marker in front whenever something was dropped.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "term/carry_text.hpp"
#include "term/emulator.hpp"

using namespace term;

namespace {

// What a trimmed text starts with: the 42-byte marker, then a 4-byte style reset and CR LF, 48
// bytes in all.
const std::string kMarker = std::string(kCarryDroppedMarker) + std::string(kResetEOL);

size_t lineEnds(std::string_view s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(CarryTrim, ConstantsHaveTheirByteLengths) {
  EXPECT_EQ(kCarryDivider.size(), 39u);
  EXPECT_EQ(kCarryDroppedMarker.size(), 42u);
  EXPECT_EQ(kMarker.size(), 48u);
}

TEST(CarryTrim, OverFourMiBKeepsTheLastFourMiBFromALineStart) {
  std::string text;
  int i = 0;
  const std::string pad(300, '.');  // long lines, so the byte rule is the one that cuts
  while (text.size() < 5 * 1024 * 1024) text += "line " + std::to_string(i++) + pad + "\r\n";
  std::string got = trimCarryFront(text);
  ASSERT_EQ(got.substr(0, kMarker.size()), kMarker);
  std::string kept = got.substr(kMarker.size());
  EXPECT_LE(kept.size(), kCarryMaxBytes);
  // A line here has at most 5 + 5 + 300 + 2 = 312 bytes, so moving the cut on to the next line
  // start loses less than 400.
  EXPECT_GT(kept.size(), kCarryMaxBytes - 400);  // less than one line short
  EXPECT_EQ(kept.substr(0, 5), "line ");
  EXPECT_TRUE(text.ends_with(kept));
  EXPECT_LE(lineEnds(kept), kCarryMaxLineEnds);
}

TEST(CarryTrim, ExactLimitsAreNotCut) {
  std::string exact(kCarryMaxBytes, 'x');
  EXPECT_EQ(trimCarryFront(exact), exact);
  std::string lines;
  for (size_t i = 0; i < kCarryMaxLineEnds; i++) lines += "l\n";
  EXPECT_EQ(trimCarryFront(lines), lines);
  EXPECT_EQ(trimCarryFront(""), "");
}

TEST(CarryTrim, OneLineEndTooManyDropsExactlyTheFirstLine) {
  std::string lines = "first line\r\n";
  for (size_t i = 0; i < kCarryMaxLineEnds; i++) lines += "l" + std::to_string(i) + "\r\n";
  std::string got = trimCarryFront(lines);
  // "first line" and its CR LF are 12 bytes, so the kept text starts exactly at "l0".
  EXPECT_EQ(got, kMarker + lines.substr(12));
}

TEST(CarryTrim, WindowWithoutUsableLineEnd) {
  // No line end at all: the last 4 MiB as they are.
  std::string flat(kCarryMaxBytes + 100, 'y');
  // This byte is among the 100 in excess, so it must be missing from the result.
  flat[0] = 'A';
  EXPECT_EQ(trimCarryFront(flat), kMarker + std::string(kCarryMaxBytes, 'y'));
  // The window's only line end is its last byte: kept whole.
  std::string endOnly(kCarryMaxBytes + 100, 'z');
  endOnly.back() = '\n';
  // Cutting after that line end would leave nothing, so the window stays as it is.
  EXPECT_EQ(trimCarryFront(endOnly), kMarker + endOnly.substr(100));
}

TEST(CarryTrim, ByteCutThenLineRule) {
  // Many short lines: after the 4 MiB cut, the line-end rule trims further.
  std::string text;
  while (text.size() < kCarryMaxBytes + 1000) text += "ab\n";
  std::string got = trimCarryFront(text);
  ASSERT_EQ(got.substr(0, kMarker.size()), kMarker);
  EXPECT_EQ(lineEnds(got) - 1, kCarryMaxLineEnds);  // the marker's own line end
  // Each line is 3 bytes long, so this is the last kCarryMaxLineEnds lines.
  EXPECT_EQ(got.substr(kMarker.size()), text.substr(text.size() - kCarryMaxLineEnds * 3));
}

TEST(CarryGeneration, BlankEmulatorAddsNothingUnlessThereWasCarry) {
  Emulator blank(40, 5);
  EXPECT_EQ(appendCarryGeneration("", &blank), "");
  EXPECT_EQ(appendCarryGeneration("", nullptr), "");
  std::string carry = "old\x1b[0m\r\n";
  Emulator blank2(40, 5);
  EXPECT_EQ(appendCarryGeneration(carry, &blank2), carry + std::string(kCarryDivider) + std::string(kResetEOL));
  EXPECT_EQ(appendCarryGeneration(carry, nullptr), carry + std::string(kCarryDivider) + std::string(kResetEOL));
}

TEST(CarryGeneration, ScrollbackAndScreenBecomeStyledLines) {
  Emulator e(20, 3);
  ASSERT_TRUE(e.write("one\r\ntwo\r\n\x1b[31mthree\x1b[0m   \r\n\r\nfive"));
  // Scrollback: one, two; screen: three, (blank), five.
  std::string gen = renderCarryGeneration(&e);
  // The blank row between three and five gives no line, and the plain spaces after three are cut.
  EXPECT_EQ(gen, "one\x1b[0m\r\ntwo\x1b[0m\r\n\x1b[0;31mthree\x1b[0m\r\nfive\x1b[0m\r\n");
  EXPECT_EQ(renderCarryGeneration(nullptr), "");

  Emulator e2(20, 3);
  ASSERT_TRUE(e2.write("x"));
  std::string got = appendCarryGeneration("prev\x1b[0m\r\n", &e2);
  EXPECT_EQ(got, "prev\x1b[0m\r\nx\x1b[0m\r\n" + std::string(kCarryDivider) + std::string(kResetEOL));
}

TEST(CarryGeneration, ResultIsTrimmed) {
  std::string carry;
  for (size_t i = 0; i < kCarryMaxLineEnds; i++) carry += "c\r\n";
  Emulator e(20, 3);
  ASSERT_TRUE(e.write("newest"));
  std::string got = appendCarryGeneration(carry, &e);
  ASSERT_EQ(got.substr(0, kMarker.size()), kMarker);
  // The full carry, "newest" and the divider make two line ends too many, so the two oldest lines
  // go; the extra one counted here is the marker's.
  EXPECT_EQ(lineEnds(got), kCarryMaxLineEnds + 1);
  EXPECT_TRUE(got.ends_with("newest\x1b[0m\r\n" + std::string(kCarryDivider) + std::string(kResetEOL)));
}

}  // namespace
