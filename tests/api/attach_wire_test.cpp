// The attach client's text messages: the keystroke's direct reading against
// the full reader.
#include <gtest/gtest.h>

#include <random>

#include "api/attach/wire_msg.hpp"

namespace {

// What the attach makes of a text message: the direct reading when it takes
// the message, else the full reader's.
std::optional<api::WireMsg> asAttachReadsIt(std::string_view text, bool* direct = nullptr) {
  // `data` is only a view, so whatever it points at, `scratch` or `text`, must stay alive while it
  // is read. It is copied into the message further down, before `scratch` goes out of scope.
  std::string scratch;
  std::string_view data;
  const bool took = api::plainInput(text, scratch, data);
  if (direct) *direct = took;
  // A declined text is answered by `decodeWire` itself, malformed input included, which gives an
  // empty optional. When a test then compares the result with `decodeWire`, both sides come from
  // the same reader, so for such texts only the `direct` flag tells something new.
  if (!took) return api::decodeWire(text);
  api::WireMsg m;
  // Just these two fields are set. ID, Cols and Rows keep the defaults of `WireMsg`, so the later
  // comparison also requires the full reader to leave them at their defaults for a plain
  // keystroke.
  m.Type = "input";
  m.Data = std::string(data);
  return m;
}

void expectSameMessage(const std::optional<api::WireMsg>& got, const std::optional<api::WireMsg>& want,
                       std::string_view text) {
  // Must stay an ASSERT: past it, an empty `want` means an empty `got` too, so the dereferences
  // below hold. It leaves this helper only, not the test that called it, and the caller goes on
  // unless it checks for failure itself.
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (!want) return;
  EXPECT_EQ(got->Type, want->Type) << text;
  EXPECT_EQ(got->Data, want->Data) << text;
  EXPECT_EQ(got->ID, want->ID) << text;
  EXPECT_EQ(got->Cols, want->Cols) << text;
  EXPECT_EQ(got->Rows, want->Rows) << text;
}

using namespace std::string_literals;

// Each row is read twice, once the way the attach does it and once by the full reader alone, and
// the two results must match. The table also fixes which texts take the direct path, so that path
// can neither widen nor narrow unnoticed.
TEST(AttachWire, TheDirectReadingAgreesWithTheFullReaderOnEveryForm) {
  struct Case {
    std::string text;
    bool direct;         // read without the full reader
    bool valid;          // the full reader takes it
    // Defaulted so that rows the direct reading declines can leave it out; it is compared for
    // direct rows only.
    std::string data{};  // what is typed, for the direct ones
  };
  const Case cases[] = {
      // The keystroke forms clients send.
      {R"({"type":"input","data":"a"})", true, true, "a"},
      {R"({"data":"a","type":"input"})", true, true, "a"},
      {" {\t\"type\" : \"input\" ,\r\n \"data\" : \"ls -la\" } \n", true, true, "ls -la"},
      {R"({"type":"input","data":""})", true, true, ""},
      {R"({"type":"input","data":"\r"})", true, true, "\r"},
      {R"({"type":"input","data":"\u001b[A"})", true, true, "\x1b[A"},
      {R"({"type":"input","data":"ab\ncd\u0041e"})", true, true, "ab\ncdAe"},
      {R"({"type":"input","data":"\"\\\/\b\f\n\r\t"})", true, true, "\"\\/\b\f\n\r\t"},
      {R"({"type":"input","data":"\u00e9\u4E2D\ud83d\ude00"})", true, true, "\u00e9\u4e2d\U0001F600"},
      {"{\"type\":\"input\",\"data\":\"\u00e9\u4e2d\U0001F600\x7f\"}", true, true, "\u00e9\u4e2d\U0001F600\x7f"},
      {R"({"type":"input","data":"a\u0000b"})", true, true, "a\0b"s},
      // Other forms: the full reader's answer.
      {R"({"Type":"input","data":"a"})", false, true},
      {R"({"type":"input","DATA":"a"})", false, true},
      {R"({"type":"input","data":"a","id":"x"})", false, true},
      {R"({"type":"input"})", false, true},
      {R"({"type":"input","data":null})", false, true},
      {R"({"type":"input","data":"a","data":"b"})", false, true},
      {R"({"type":"inp\u0075t","data":"a"})", false, true},
      {"\xEF\xBB\xBF{\"type\":\"input\",\"data\":\"a\"}", false, true},
      {R"({"type":"ping"})", false, true},
      {R"({"type":"resize","cols":80,"rows":24})", false, true},
      {R"({"type":"submit","id":"abcdefgh","data":"hi"})", false, true},
      // Malformed: refused by both.
      {R"({"type":"input","data":"a")", false, false},
      {R"({"type":"input","data":"a"}x)", false, false},
      {R"({"type":"input","data":"a"}{})", false, false},
      {R"({"type":"input","data":"abc)", false, false},
      {R"({"type":"input",,"data":"a"})", false, false},
      {R"({"type":"input","data":"a",})", false, false},
      {R"({"type":"input","data":1})", false, false},
      {R"({"type":"resize","cols":40000})", false, false},
      {"{\"type\":\"input\",\"data\":\"a\x01\"}", false, false},
      {"{\"type\":\"input\",\"data\":\"a\"\x0b}", false, false},
      {"{\"type\":\"input\",\"data\":\"\x80\"}", false, false},
      {"{\"type\":\"input\",\"data\":\"\xC0\xAF\"}", false, false},
      {"{\"type\":\"input\",\"data\":\"\xE0\x80\xAF\"}", false, false},
      {"{\"type\":\"input\",\"data\":\"\xED\xA0\x80\"}", false, false},
      {"{\"type\":\"input\",\"data\":\"\xF0\x80\x80\x80\"}", false, false},
      {"{\"type\":\"input\",\"data\":\"\xF4\x90\x80\x80\"}", false, false},
      {"{\"type\":\"input\",\"data\":\"\xF5\x80\x80\x80\"}", false, false},
      {"{\"type\":\"input\",\"data\":\"\xE4\xB8\"}", false, false},
      {R"({"type":"input","data":"\ud83d"})", false, false},
      {R"({"type":"input","data":"\ude00"})", false, false},
      {R"({"type":"input","data":"\ud83dx"})", false, false},
      {R"({"type":"input","data":"\ud83d\u0041"})", false, false},
      {R"({"type":"input","data":"\U0001F600"})", false, false},
      {R"({"type":"input","data":"\x1b"})", false, false},
      {R"({"type":"input","data":"\u12"})", false, false},
      {R"({"type":"input","data":"\u12G4"})", false, false},
      {R"({"type":"input","data":"\)", false, false},
      {R"([{"type":"input","data":"a"}])", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    bool direct = false;
    auto got = asAttachReadsIt(c.text, &direct);
    auto full = api::decodeWire(c.text);
    // A direct reading that began to decline ordinary keystrokes would still yield equal messages
    // through the fallback; this line is what notices.
    EXPECT_EQ(direct, c.direct) << c.text;
    EXPECT_EQ(full.has_value(), c.valid) << c.text;
    expectSameMessage(got, full, c.text);
    // Compares with a value written by hand, so the two readers cannot pass by making the same
    // mistake.
    if (c.direct && got) { EXPECT_EQ(got->Data, c.data) << c.text; }
  }
}

// Damaged keystrokes: whatever the direct reading takes, the full reader
// reads the same way.
TEST(AttachWire, DamagedKeystrokesReadAsTheFullReaderReadsThem) {
  // One seed carries its data as JSON escapes, the other as raw UTF-8 of two, three and four bytes
  // with the keys swapped, so the edits break escape sequences as well as byte sequences.
  const std::string seeds[] = {
      R"({"type":"input","data":"ab\r\u001b[A\ud83d\ude00"})",
      "{\"data\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\",\"type\":\"input\"}",
  };
  // A char array without a terminator, so `sizeof pool` is exactly its 24 entries and the zero
  // byte among them can be drawn like the others.
  const char pool[] = {'"',    '\\',   'u',    'd',    'D',    '8',    '0',    'f',    ',',    ':',    '}', ' ',
                       '\x00', '\x1f', '\x7f', '\x80', '\xBF', '\xC2', '\xE0', '\xED', '\xF0', '\xF4', 'a', 'n'};
  // A fixed seed, and `%` rather than a library distribution, give the same texts on each run, so
  // a failure can be repeated. Adding or moving a draw changes the texts that follow.
  std::mt19937 rng(20261217);
  // Counts the texts taken directly. Without the floor checked at the end, a direct reading that
  // declined everything would pass, since the fallback agrees with itself.
  int direct = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string t = seeds[i % 2];
    const int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // May equal the size, which lets an insert append at the end; overwrite and erase have
      // nothing to act on there and skip, so a pass can make fewer edits than drawn.
      const size_t at = rng() % (t.size() + 1);
      const char ch = pool[rng() % sizeof pool];
      switch (rng() % 3) {
        case 0: t.insert(t.begin() + long(at), ch); break;
        case 1:
          if (at < t.size()) t[at] = ch;
          break;
        default:
          if (at < t.size()) t.erase(at, 1);
      }
    }
    bool took = false;
    auto got = asAttachReadsIt(t, &took);
    direct += took;
    expectSameMessage(got, api::decodeWire(t), t);
    // The helper's ASSERT does not end this test, so stop at the first mismatch instead of
    // reporting up to 40000 of them.
    if (HasFailure()) return;
  }
  // The damage left many of them well-formed keystrokes.
  EXPECT_GT(direct, 1000);
}

}  // namespace
