// Task cleaning, cutting and the one-argument quoting per shell, checked
// against the real shells installed here.
#include <gtest/gtest.h>

#include "platform/shells_exec.hpp"
#include "runs/task_text.hpp"
#include "util/process_run.hpp"

namespace runs {
namespace {

// Checks that a task is cleaned, cut and quoted so that a shell takes it as one literal argument.
// runTaskText works first and quoteTaskAs wraps its result in the form shellQuotingFor picks. This
// sample mixes quotes, substitutions, separators and backslashes with curly single quotes, which
// PowerShell also reads as string delimiters.
const std::string kNasty = "it's \xE2\x80\x99 \"q\" & | ; $(id) `id` %PATH% \\ \xE2\x80\x98x\xE2\x80\x9B end";

TEST(TaskText, ControlsAreNeutralisedBeforeQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\rb\nc\td", "a b c d"},
      {"keep\x03 rest; rm", "keep rest; rm"},  // ^C would end the quoted argument
      {"x\x15y\x1b[2Jz\x7f", "xy[2Jz"},        // ^U, ESC and DEL vanish
      {"  padded \n", "padded"},
  };
  // Carriage return, newline and tab become spaces, other controls vanish, and outer blanks are
  // trimmed.
  for (const auto& c : cases) EXPECT_EQ(runTaskText(c.in), c.want) << c.in;
}

TEST(TaskText, ConsoleControlsOfOutsideText) {
  for (std::string ok : {"plain", "tab\there", "lines\r\nnext", "it\xE2\x80\x99s \xC2\x9B"})
    EXPECT_FALSE(holdsConsoleControl(ok)) << ok;
  // The explicit length 5 keeps the NUL and the x after it. The split literal stops the hex escape
  // from taking the e of "erase" as a digit.
  for (std::string bad :
       {std::string("\x03"), std::string("esc \x1b[2J"), std::string("del\x7f"), std::string("nul\0x", 5),
        std::string("\x15"
                    "erase"),
        std::string("\x1f")})
    EXPECT_TRUE(holdsConsoleControl(bad)) << bad.size();
}

TEST(TaskText, CutStopsAtACharacterBoundary) {
  // A cut at 8192 would keep half of the two-byte character, so it stops at 8191.
  std::string task(8191, 'a');
  task += "\xC3\xA9";  // a two-byte character straddling the 8192nd byte
  task += std::string(800, 'b');
  std::string out = runTaskText(task);
  EXPECT_EQ(out, std::string(8191, 'a'));
}

std::string echoedBy(const std::vector<std::string>& shell, const std::string& quoted) {
  util::ProcessOptions o;
  o.argv = shell;
  // The quoted text is pasted in as shell source. The brackets show where the argument starts and
  // ends, and printf repeats its format for extra arguments, so a split task would show as more
  // brackets.
  o.argv.push_back("printf '[%s]' " + quoted);
  o.timeout = std::chrono::seconds(20);
  return util::runProcess(o).out;
}

TEST(TaskText, EachShellReceivesExactlyTheTaskAsOneArgument) {
  // If the quoting broke, the appended echo would run as a second command and change the output.
  std::string task = runTaskText(kNasty + "\x03 ; echo SECOND");
  EXPECT_EQ(echoedBy({"bash", "-c"}, quoteTaskAs(task, ShellQuoting::Posix)), "[" + task + "]");
  EXPECT_EQ(echoedBy({"sh", "-c"}, quoteTaskAs(task, ShellQuoting::Posix)), "[" + task + "]");
  if (!platform::findExecutable("fish").empty()) {
    EXPECT_EQ(echoedBy({"fish", "-c"}, quoteTaskAs(task, ShellQuoting::Fish)), "[" + task + "]");
  }
  if (!platform::findExecutable("pwsh").empty()) {
    EXPECT_EQ(echoedBy({"pwsh", "-NoProfile", "-Command"}, "& { param($a) [Console]::Out.Write('[' + $a + ']') } " +
                                                               quoteTaskAs(task, ShellQuoting::PowerShell)),
              "[" + task + "]");
  }
}

TEST(TaskText, QuotingForms) {
  // Posix closes the string, adds an escaped quote and reopens it; Fish escapes quotes and
  // backslashes inside the string; PowerShell doubles the quote, curly ones too.
  EXPECT_EQ(quoteTaskAs("it's", ShellQuoting::Posix), "'it'\\''s'");
  EXPECT_EQ(quoteTaskAs("a\\b'c", ShellQuoting::Fish), "'a\\\\b\\'c'");
  EXPECT_EQ(quoteTaskAs("it's \xE2\x80\x99", ShellQuoting::PowerShell), "'it''s \xE2\x80\x99\xE2\x80\x99'");
}

TEST(TaskText, ShellNamesMapToTheProgramTheyStart) {
  EXPECT_EQ(shellQuotingFor("bash"), ShellQuoting::Posix);
  // Without pwsh installed, its name maps to Posix quoting.
  if (platform::findExecutable("pwsh").empty()) EXPECT_EQ(shellQuotingFor("pwsh"), ShellQuoting::Posix);
  else EXPECT_EQ(shellQuotingFor("pwsh"), ShellQuoting::PowerShell);
}

}  // namespace
}  // namespace runs
