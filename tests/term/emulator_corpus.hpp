#pragma once
// Realistic console output for emulator tests and the benchmark: coloured
// compiler logs, long wrapping lines, wide characters and a full-screen
// program drawing on the alternate screen.
#include <string>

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

}  // namespace emutest
