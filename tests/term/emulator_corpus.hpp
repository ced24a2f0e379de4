#pragma once
// Realistic console output for emulator tests and the benchmark: coloured
// compiler logs, long wrapping lines, wide characters and a full-screen
// program drawing on the alternate screen.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace emutest {

inline std::string compilerLog(int lines) {
  std::string out;
  static const char* kinds[] = {"\x1b[1;31merror:\x1b[0m ", "\x1b[1;35mwarning:\x1b[0m ", "\x1b[1;36mnote:\x1b[0m "};
  for (int i = 0; i < lines; i++) {
    out += "\x1b[1m/src/project/module_" + std::to_string(i % 17) + ".cpp:" + std::to_string(10 + i) + ":" +
           std::to_string(i % 80) + ":\x1b[0m ";
    out += kinds[i % 3];
    out += "expected ';' after expression in \x1b[38;5;208mfunction\x1b[0m \x1b[38;2;10;200;90m'run_" +
           std::to_string(i) + "'\x1b[0m\r\n";
    if (i % 5 == 0) out += "    \x1b[32m^~~~~~~\x1b[0m\r\n";
  }
  return out;
}

inline std::string wideText(int lines) {
  std::string out;
  for (int i = 0; i < lines; i++) {
    out += "\x1b[33m" + std::to_string(i) + "\x1b[0m 中文字符测试 テスト 한국어 😀🎉 e\xcc\x81 ";
    // Odd starts so wide characters land on the wrap column.
    for (int k = 0; k < i % 7; k++) out += "x";
    out += "全角文字が折り返される長い行です。全角文字が折り返される長い行です。\r\n";
  }
  return out;
}

// Text in East Asian scripts as a CLI prints it: short CJK runs among ASCII
// words and colours, and one pick in five an emoji, alone or in a sequence
// (ZWJ families, skin tones, flag pairs, VS16 presentation). Lines run from
// a few words to past 120 columns, so some wrap. The same `seed` gives the
// same bytes.
inline std::string wideMix(int lines, uint32_t seed = 1) {
  static const char* cjk[] = {"中文", "字符测试", "テスト", "한국어", "全角文字", "が",   "折り返し", "長い行です。",
                              "表示", "设置完成", "確認",   "数据库", "ファイル", "저장", "（注）"};
  static const char* words[] = {"build", "ok", "src/main.cpp", "--verbose", "done", "v2.1", "42", "the", "tests"};
  static const char* colours[] = {"\x1b[33m", "\x1b[1;32m", "\x1b[38;5;208m", "\x1b[36m", "\x1b[38;2;90;160;250m"};
  // Plain ones; a skin tone; a ZWJ family; a skin tone and a ZWJ; flag
  // pairs; VS16 presentation.
  static const char* emoji[] = {"😀",
                                "🎉",
                                "🚀",
                                "✅",
                                "🔥",
                                "\U0001F44D\U0001F3FD",
                                "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                "\U0001F469\U0001F3FB\u200D\U0001F4BB",
                                "\U0001F1EF\U0001F1F5",
                                "\U0001F1FA\U0001F1F8",
                                "\u2764\uFE0F",
                                "\u2714\uFE0F"};
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto pick = [&](const auto& list) { return list[next(std::size(list))]; };
  std::string out;
  for (int i = 0; i < lines; i++) {
    const uint32_t picks = 3 + next(14);
    for (uint32_t k = 0; k < picks; k++) {
      if (k) out += ' ';
      const uint32_t r = next(20);
      if (r < 4) {
        out += pick(emoji);
      } else if (r < 12) {
        out += pick(cjk);
        if (r < 6) out += pick(cjk);
      } else if (r < 16) {
        out += pick(words);
      } else {
        out += pick(colours);
        out += r < 18 ? pick(cjk) : pick(words);
        out += "\x1b[0m";
      }
    }
    out += "\r\n";
  }
  return out;
}

inline std::string longLines(int lines, int width) {
  std::string out;
  for (int i = 0; i < lines; i++) {
    for (int k = 0; k < width; k++) out.push_back(char('a' + (i + k) % 26));
    out += "\r\n";
  }
  return out;
}

// A full-screen program: enters the alternate screen, draws a framed view
// with cursor addressing and colours, redraws it `frames` times; leaves the
// alternate screen when `leave` is set.
inline std::string fullScreen(int cols, int rows, int frames, bool leave) {
  std::string out = "\x1b[?1049h\x1b[H\x1b[2J";
  for (int f = 0; f < frames; f++) {
    out += "\x1b[H\x1b[44;97m Editor - frame " + std::to_string(f) + "\x1b[K\x1b[0m";
    for (int r = 2; r < rows; r++) {
      out += "\x1b[" + std::to_string(r) + ";1H\x1b[2m" + std::to_string(r) + "\x1b[0m \x1b[" +
             std::to_string(31 + (r + f) % 7) + "mrow " + std::to_string(r) + " of frame " + std::to_string(f) +
             "\x1b[0m 表示";
      out += "\x1b[K";
    }
    out += "\x1b[" + std::to_string(rows) + ";1H\x1b[7m status: ok \x1b[0m";
    out += "\x1b[" + std::to_string(rows / 2) + ";" + std::to_string(cols / 2) + "H";
  }
  if (leave) out += "\x1b[?1049l";
  return out;
}

// Rows edited out of order before they scroll off: rewritten after CR,
// gaps left by tabs and cursor moves, erased, inserted into, overwritten,
// marked, ended in blanks. (A wide character overwritten by half the
// reference keeps in part; the behaviour tests cover that case.)
inline std::string editedRows() {
  std::string out;
  const char* rows[] = {
      "progress 10%\rprogress 20%\rdone",
      "a\tb\t\tc",
      "abc\x1b[5Cdef",
      "\x1b[44mcoloured\x1b[K\x1b[0m",
      "text then colour\x1b[42m   \x1b[0m",
      "xyz\x1b[2Dq",
      "e\xcc\x81 a\xcc\x81\xcc\x82 \xcc\x83",
      "trailing   ",
      "\x1b[7m  \x1b[0m",
      "\x1b[4munder\x1b[24m \x1b[4m \x1b[0m",
      "wide \xe4\xb8\xad\xe6\x96\x87\x1b[2D\xe5\xad\x97",
      "12345\x1b[3G\x1b[2@ins",
      "12345\x1b[2G\x1b[2P",
      "abc\x1b[1Kdef",
      "line\x1b[2K",
      "\x1b[31mred\x1b[2Kplain",
      "\x1b(0lqqk\x1b(B box",
      "rep\x1b[3b",
      "\x1b[?7labcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ\x1b[?7h",
      "\x1b[4hinsert\x1b[1Gmode\x1b[4l",
      "back\x08\x08\x08\x08over",
      "\x1b[10Galone",
      "",
  };
  for (int round = 0; round < 3; round++) {
    for (const char* r : rows) out += std::string(r) + "\r\n";
    // A wrapped line with wide characters at the border, then plain text.
    out += std::string(37 + round, 'w') + "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 tail\r\n";
  }
  return out;
}

// A screen of real output to check row conversions against: the grid it is
// written to and the bytes.
struct ScreenCase {
  const char* name;
  int cols, rows;
  std::string data;
};

// The everyday screens (a coloured log, wide text with marks, a full-screen
// redraw), plus the cases a particular test adds.
inline std::vector<ScreenCase> everydayScreens(std::vector<ScreenCase> extra) {
  std::vector<ScreenCase> out{
      {"log", 80, 24, compilerLog(40)},
      {"wide_and_marks", 41, 12, wideText(20)},
      {"full_screen", 80, 24, fullScreen(80, 24, 2, false)},
  };
  for (ScreenCase& c : extra) out.push_back(std::move(c));
  return out;
}

}  // namespace emutest
