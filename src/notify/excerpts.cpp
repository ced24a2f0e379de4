/*
 * Turns raw terminal bytes or screen text into one short line for a notification. The screen
 * readers share one path: strippedLines removes escape sequences and splits the text, a backward
 * scan finds an anchor line (a prompt hint, the echoed input or a Hermes header), the lines around
 * or below it are cleaned and filtered, and the survivors are joined with blanks and cut to
 * maxChars. ansiExcerpt needs no anchor and works upwards from the end of the output. The compiled
 * expressions and the locale are the only shared state; both are built at first use and then only
 * read.
 */
#include "notify/excerpts.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <set>
#include <vector>

#include <re2/re2.h>

#include "util/utf8.hpp"

namespace notify {
namespace {

// How far above the prompt's hint line the question line may stand.
constexpr size_t kQuestionReach = 14;

// Every expression is compiled once and shared read-only.
struct Expressions {
  RE2 promptScreen{
      R"re((?i)(?:Hooks need review|Do you trust the files in this folder|Choose a login method|Select a login method|Enter to select|↑/↓ to navigate|↓/↑ to navigate|Esc to (?:cancel|go back)|\(use arrow keys\)|Press (?:Enter|any key) to continue|❯ \d|\(y/n\)|\[y/n\]|\[Y/n\]|\[y/N\]|Do you want to proceed|Allow execution of|Apply this change\?))re"};
  // A bare "?" anywhere in a line is enough, so the hint line can itself be the start, as with
  // "Apply this change? (y/n)".
  RE2 questionStart{
      R"re((?i)(?:\?|Hooks need review|Do you trust|Choose a login method|Select a login method|Do you want to proceed))re"};
  // Tested on lines already cleaned by unframedLine, so the "^" alternative finds "/model" even
  // where a frame was drawn in front of it, while "/model" in the middle of a sentence does not
  // match.
  RE2 screenChrome{
      R"re((?i)(?:antigravity cli|google ai (?:pro|ultra)|\?\s*for shortcuts|shift\+tab to accept edits|effort set to|model set to|^\s*/(?:effort|model|help|tasks?|shortcuts?)\b|gemini\s+[0-9.]+\s+(?:flash|pro)\s*(?:\([^)]+\)|[·|])))re"};
  // The leading (?:^|\s) keeps these words from matching inside longer ones: "12 tokens" matches,
  // "subtokens" does not.
  RE2 hermesChrome{
      R"re((?i)(?:^|\s)(?:ctx\b|msg=interrupt|/queue|/bg|/steer|ctrl\+c|tokens?\b|reasoning effort|model switched|preparing\s+(?:memory|terminal)|browser_[a-z]+|vision\s+analy[sz]ing|kimi-[a-z0-9.-]+\s*[|]|glm-[a-z0-9.-]+\s*[|]))re"};
  // Escape stripping, applied in this order.
  RE2 ansiString{R"re((?s)\x1b[PX^_].*?(\x1b\\|\x07|$))re"};
  // The terminator is optional: without one, everything up to the next BEL or ESC, or the end of
  // the text, is removed.
  RE2 ansiOSC{R"re(\x1b\][^\x07\x1b]*(\x07|\x1b\\)?)re"};
  RE2 ansiCSI{R"re(\x1b\[[0-?]*[ -/]*[@-~])re"};
  // The dot does not match a line feed, so an ESC at the end of a line goes alone and the line
  // break survives.
  RE2 ansiEsc{R"re(\x1b.?)re"};
  // Gemini: the echoed prompt line and the empty input box, which today
  // holds a grey placeholder rather than nothing.
  RE2 geminiPrompt{R"re(^\s*>\s+\S)re"};
  RE2 geminiEmptyBox{R"re(^\s*>\s*(?:Type your message.*)?$)re"};
};

// A function-local static is built once even when several threads get here first, and matching on
// a const RE2 needs no lock.
const Expressions& rx() {
  static const Expressions e;
  return e;
}

// Unicode classification through the C.UTF-8 locale (full tables in glibc);
// plain ASCII rules when that locale is missing.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  locale_t loc = utf8Locale();
  // Without the locale, a line written wholly in a non-ASCII script has no letters by this test,
  // so keepScreenLine drops it.
  if (!loc) return false;
  return iswalnum_l(static_cast<wint_t>(r), loc) != 0;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = utf8Locale();
  if (!loc) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// One element per code point, so callers can trim and cut by index without splitting a UTF-8
// sequence.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    out.push_back(util::decodeRune(s, i, n));
    i += n;
  }
  return out;
}

// Writes the half-open range [from, to); the default `to` is clamped to the size and so means the
// end.
std::string encode(const std::vector<char32_t>& rs, size_t from = 0, size_t to = std::string::npos) {
  std::string out;
  to = std::min(to, rs.size());
  for (size_t i = from; i < to; ++i) util::appendRune(out, rs[i]);
  return out;
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    util::appendRune(out, lowerRune(util::decodeRune(s, i, n)));
    i += n;
  }
  return out;
}

// Splits at runs of Unicode white space.
std::vector<std::string> unicodeFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t r = util::decodeRune(s, i, n);
    if (util::isUnicodeSpace(r)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value; clear() makes it empty before the next word
      // is gathered.
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Runs of white space become single blanks; the ends are trimmed.
std::string collapse(std::string_view s) {
  auto f = unicodeFields(s);
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) out += ' ';
    out += f[i];
  }
  return out;
}

std::string trimUnicode(std::string_view s) {
  auto rs = runes(s);
  size_t a = 0, b = rs.size();
  while (a < b && util::isUnicodeSpace(rs[a])) ++a;
  while (b > a && util::isUnicodeSpace(rs[b - 1])) --b;
  return encode(rs, a, b);
}

bool hasLetterOrDigit(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    if (isLetterOrDigit(util::decodeRune(s, i, n))) return true;
    i += n;
  }
  return false;
}

std::string firstChars(std::string_view s, size_t m) { return std::string(util::firstRunes(s, m)); }

std::string lastChars(const std::string& s, size_t m) {
  auto rs = runes(s);
  if (rs.size() <= m) return s;
  return encode(rs, rs.size() - m);
}

// Yields at least one element: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Stripped text with every carriage return removed, split at line feeds.
}  // namespace

std::vector<std::string> strippedLines(std::string_view text) {
  std::string s = stripAnsi(text);
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return splitLines(s);
}

namespace {

bool boxDrawing(char32_t r) { return r >= 0x2500 && r <= 0x257F; }

// The shared line filter of the question and Gemini excerpts.
bool keepScreenLine(const std::string& collapsed) {
  // The last test drops pure decoration, such as a lone "❯" or a row of dots.
  return !collapsed.empty() && !RE2::PartialMatch(collapsed, rx().screenChrome) && hasLetterOrDigit(collapsed);
}

std::string joinBlank(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

// The plain '*' is in the table, so a bulleted text counts as marked too; excerptIsSpinner still
// asks for repeated words before it rejects one.
constexpr char32_t kSpinnerGlyphs[] = {0x273B, 0x2733, 0x2736, 0x273D, 0x2722, 0x25CF, 0x00B7, U'*',   0x280B,
                                       0x2819, 0x2839, 0x2838, 0x283C, 0x2834, 0x2826, 0x2827, 0x2807, 0x280F};

bool isSpinnerGlyph(char32_t r) {
  return std::find(std::begin(kSpinnerGlyphs), std::end(kSpinnerGlyphs), r) != std::end(kSpinnerGlyphs);
}

constexpr char32_t kEllipsis = 0x2026;

}  // namespace

std::string stripAnsi(std::string_view bytes) {
  // The expressions see valid UTF-8; an invalid byte would end up as U+FFFD
  // in the JSON of the event anyway.
  std::string s = util::toValidUTF8(bytes);
  if (s.find('\x1b') == std::string::npos) return s;
  const auto& e = rx();
  // The catch-all for ESC has to run last: on "\x1b[31mred" it would take only "\x1b[" and leave
  // "31mred", where the CSI pass leaves "red". A string command without a terminator takes the
  // rest of the text with it.
  RE2::GlobalReplace(&s, e.ansiString, "");
  RE2::GlobalReplace(&s, e.ansiOSC, "");
  RE2::GlobalReplace(&s, e.ansiCSI, "");
  RE2::GlobalReplace(&s, e.ansiEsc, "");
  return s;
}

// "│  Do you   trust it? │" becomes "Do you trust it?"; box characters between words stay.
std::string unframedLine(std::string_view line) {
  auto rs = runes(line);
  size_t a = 0, b = rs.size();
  while (a < b && (boxDrawing(rs[a]) || util::isUnicodeSpace(rs[a]))) ++a;
  while (b > a && (boxDrawing(rs[b - 1]) || util::isUnicodeSpace(rs[b - 1]))) --b;
  return collapse(encode(rs, a, b));
}

bool promptOnScreen(std::string_view screen) { return RE2::PartialMatch(screen, rx().promptScreen); }

// Collects non-blank lines from the bottom up and cuts afterwards, since the last line taken may
// overshoot. With maxChars 10 and the lines "hello world" and "done", "done" brings total to 5, so
// "hello world" is taken as well; the joined text is cut to its last ten characters, "world done".
std::string ansiExcerpt(std::string_view bytes, size_t maxChars) {
  std::string s = stripAnsi(bytes);
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Filtering byte by byte cannot damage UTF-8, because the bytes of multi-byte characters are
    // all 0x80 or above. Line feeds stay for splitLines.
    if ((u < 0x20 && c != '\n') || u == 0x7F) continue;
    clean += c;
  }
  auto lines = splitLines(clean);
  std::vector<std::string> collected;  // newest first
  size_t total = 0;
  for (size_t i = lines.size(); i-- > 0;) {
    if (collected.size() >= 5 || total >= maxChars) break;
    std::string line = collapse(lines[i]);
    if (line.empty()) continue;
    total += line.size() + 1;
    collected.push_back(std::move(line));
  }
  std::reverse(collected.begin(), collected.end());
  std::string out = joinBlank(collected, 0, collected.size());
  out = lastChars(out, maxChars);
  if (excerptIsSpinner(out)) return "";
  return out;
}

// Needs a spinner glyph or an ellipsis first, so ordinary prose that repeats itself is not
// rejected. "✻ Thinking…" four times over leaves four words, one of them distinct, and 4 >= 3 * 1
// makes it a spinner.
bool excerptIsSpinner(std::string_view text) {
  bool marked = false;
  auto rs = runes(text);
  for (char32_t r : rs) {
    if (isSpinnerGlyph(r) || r == kEllipsis) {
      marked = true;
      break;
    }
  }
  if (!marked) return false;
  // Counters and punctuation change from frame to frame; blanking them lets the words of the
  // frames compare equal.
  for (char32_t& r : rs) {
    if (isSpinnerGlyph(r) || r == kEllipsis || r == '(' || r == ')' || r == '[' || r == ']' || r == '.' || r == ',' ||
        (r >= '0' && r <= '9'))
      r = ' ';
  }
  auto words = unicodeFields(lowerUnicode(encode(rs)));
  // Three words or fewer show no repetition, so a short text such as "* Done" is kept.
  if (words.size() <= 3) return false;
  std::set<std::string> distinct(words.begin(), words.end());
  return words.size() >= 3 * distinct.size();
}

std::string questionNotificationExcerpt(std::string_view screen, size_t maxChars) {
  auto lines = strippedLines(screen);
  const auto& e = rx();
  size_t p = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (RE2::PartialMatch(lines[i], e.promptScreen)) {
      p = i;
      break;
    }
  }
  if (p == lines.size()) return "";
  // Today's dialogs put their question well above the hint line (Claude's
  // trust question, Codex's command approval): the question line is looked
  // for that far up, so the text starts with it and not with the line below.
  size_t lowest = p >= kQuestionReach ? p - kQuestionReach : 0;
  size_t start = p >= 6 ? p - 6 : 0;
  // Decrementing inside the test visits p down to `lowest`, both included, and ends without
  // wrapping below zero when `lowest` is 0.
  for (size_t i = p + 1; i-- > lowest;) {
    if (RE2::PartialMatch(lines[i], e.questionStart)) {
      start = i;
      break;
    }
  }
  // An inclusive end; lines is not empty here, since p was found in it.
  size_t end = std::min(p + 2, lines.size() - 1);
  std::vector<std::string> kept;
  for (size_t i = start; i <= end; ++i) {
    std::string c = unframedLine(lines[i]);
    if (keepScreenLine(c)) kept.push_back(std::move(c));
  }
  if (kept.empty()) return "";
  // The first six kept lines are used, so the question comes first; blank lines and chrome do not
  // use up the six.
  return firstChars(joinBlank(kept, 0, std::min<size_t>(kept.size(), 6)), maxChars);
}

// The answer lies between the last echoed prompt and the first empty input box below it. Without
// an echoed prompt it starts at the top of the screen, and without a box it runs to the bottom.
std::string geminiNotificationExcerpt(std::string_view screen, size_t maxChars) {
  auto lines = strippedLines(screen);
  const auto& e = rx();
  size_t start = 0;
  for (size_t i = lines.size(); i-- > 0;) {
    // The placeholder line "> Type your message" fits both expressions, so the second test is what
    // keeps the input box from being taken for an echoed prompt.
    if (RE2::PartialMatch(lines[i], e.geminiPrompt) && !RE2::PartialMatch(lines[i], e.geminiEmptyBox)) {
      start = i + 1;
      break;
    }
  }
  size_t end = lines.size();
  for (size_t i = start; i < lines.size(); ++i) {
    if (RE2::PartialMatch(lines[i], e.geminiEmptyBox)) {
      end = i;
      break;
    }
  }
  std::vector<std::string> kept;
  for (size_t i = start; i < end; ++i) {
    std::string c = unframedLine(lines[i]);
    if (keepScreenLine(c)) kept.push_back(std::move(c));
  }
  if (kept.empty()) return "";
  // The end of a long answer is what counts: of eight kept lines, the last five are joined.
  size_t from = kept.size() > 5 ? kept.size() - 5 : 0;
  return firstChars(joinBlank(kept, from, kept.size()), maxChars);
}

// Trims both ends down to a letter, digit, "/" or "?". The slash survives so that hermesChrome can
// still recognise "/queue", and the question mark so that hermesNotificationExcerpt can find the
// question; a closing full stop is lost.
std::string cleanHermesNoticeLine(std::string_view line) {
  std::string s = stripAnsi(line);
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  auto rs = runes(s);
  auto keep = [](char32_t r) { return isLetterOrDigit(r) || r == '/' || r == '?'; };
  size_t a = 0, b = rs.size();
  while (a < b && !keep(rs[a])) ++a;
  while (b > a && !keep(rs[b - 1])) --b;
  return collapse(encode(rs, a, b));
}

// The name must be the whole line or its last word: "My Hermes:" is a header, "Ask Hermes now" is
// not.
bool hermesNoticeHeader(std::string_view cleanedLine) {
  auto rs = runes(trimUnicode(lowerUnicode(cleanedLine)));
  size_t b = rs.size();
  while (b > 0 && !isLetterOrDigit(rs[b - 1])) --b;
  std::string s = encode(rs, 0, b);
  return s == "hermes" || (s.size() > 7 && s.ends_with(" hermes"));
}

// Blank text counts as boilerplate; hermesNoticeContent relies on this to drop empty lines.
// serveHook also uses it to decide whether a reported summary should be replaced by the session's
// tail.
bool hermesNoticeBoilerplate(std::string_view text) {
  std::string s = trimUnicode(lowerUnicode(text));
  return s.empty() || s == "hermes restored" || s == "restored" ||
         s.find("restored session is live again") != std::string::npos || s.starts_with("[tarvik]");
}

bool hermesNoticeContent(std::string_view cleanedLine) {
  static constexpr std::string_view kToolPrefixes[] = {"preparing ", "operating ",   "click ",       "browser_",
                                                       "vision ",    "tool ",        "running tool", "analyzing ",
                                                       "analysing ", "reading tool", "writing tool"};
  std::string s = trimUnicode(cleanedLine);
  if (hermesNoticeBoilerplate(s)) return false;
  if (lowerUnicode(s) == "hermes") return false;
  auto rs = runes(lowerUnicode(s));
  // Leading symbols are skipped so that a bullet cannot hide a tool prefix. Prefixes count only at
  // the start, so "Try the vision model" passes this check.
  size_t a = 0;
  while (a < rs.size() && !(isLetterOrDigit(rs[a]) || rs[a] == '/')) ++a;
  std::string from = encode(rs, a);
  for (auto p : kToolPrefixes)
    if (from.starts_with(p)) return false;
  if (RE2::PartialMatch(s, rx().hermesChrome)) return false;
  return true;
}

std::string hermesNotificationExcerpt(std::string_view screen, std::string_view taskPrompt, size_t maxChars) {
  auto lines = strippedLines(screen);
  size_t h = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (hermesNoticeHeader(cleanHermesNoticeLine(lines[i]))) {
      h = i;
      break;
    }
  }
  if (h < lines.size()) {
    std::vector<std::string> kept;
    for (size_t i = h + 1; i < lines.size(); ++i) {
      std::string c = cleanHermesNoticeLine(lines[i]);
      if (hermesNoticeContent(c)) kept.push_back(std::move(c));
    }
    if (!kept.empty()) {
      size_t from = 0;
      // The text starts at the last line holding a "?": "Built", "Deploy now?", "yes or no" gives
      // "Deploy now? yes or no". Without a question, all kept lines are used.
      for (size_t i = kept.size(); i-- > 0;) {
        if (kept[i].find('?') != std::string::npos) {
          from = i;
          break;
        }
      }
      return firstChars(joinBlank(kept, from, kept.size()), maxChars);
    }
  }
  // Reached when there is no header, or nothing worth showing below it. Unlike the path above,
  // ansiExcerpt keeps the tail of an overlong text.
  std::string fallback = ansiExcerpt(taskPrompt, maxChars);
  if (hermesNoticeBoilerplate(fallback)) return "";
  return fallback;
}

}  // namespace notify
