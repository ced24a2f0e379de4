#pragma once
// Columns a character takes on the screen: 0 for combining marks and other
// zero-width characters, 2 for East Asian wide characters and emoji, 1 for
// the rest. The C library's Unicode tables decide, read once into a table.
namespace session {

int charWidthTable(char32_t cp);

inline int charWidth(char32_t cp) { return cp < 0x300 ? 1 : charWidthTable(cp); }

}  // namespace session
