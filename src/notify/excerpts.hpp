#pragma once
// Short notification texts taken from a session: the last lines a harness
// printed, the question block on its screen, or the answer a Gemini or Hermes
// screen shows. Pure functions over terminal bytes or the emulator's plain
// screen text; they keep no state and may run on any thread. Lengths are in
// Unicode code points ("characters").
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace notify {

// The last lines of raw terminal output (escape sequences and control
// characters removed), at most 5 lines and at most `maxChars` characters (the
// tail is kept); empty when what remains is only spinner frames.
std::string ansiExcerpt(std::string_view bytes, size_t maxChars);

// Whether a text is a run of spinner frames (the same few words repeated).
bool excerptIsSpinner(std::string_view text);

// The question block around the last interactive prompt on the screen.
std::string questionNotificationExcerpt(std::string_view screen, size_t maxChars);
// The answer a Gemini-style screen shows below the echoed prompt.
std::string geminiNotificationExcerpt(std::string_view screen, size_t maxChars);
// The text below the last Hermes header on the screen, else the task prompt.
std::string hermesNotificationExcerpt(std::string_view screen, std::string_view taskPrompt, size_t maxChars);

std::string cleanHermesNoticeLine(std::string_view line);
bool hermesNoticeHeader(std::string_view cleanedLine);
bool hermesNoticeContent(std::string_view cleanedLine);
bool hermesNoticeBoilerplate(std::string_view text);

// Whether a prompt waiting for the user shows in the screen text (the
// expression the question and turn watchers share).
bool promptOnScreen(std::string_view screen);

// The line without the frame a harness draws around a dialog (box-drawing
// characters and the blanks next to them at either end), collapsed.
std::string unframedLine(std::string_view line);

// Stripped text with every carriage return removed, split at line feeds.
std::vector<std::string> strippedLines(std::string_view text);

// Escape sequences removed (string commands, OSC, CSI, any other ESC).
std::string stripAnsi(std::string_view bytes);

}  // namespace notify
