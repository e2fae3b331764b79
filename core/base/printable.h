// Text from a peer or a folder on its way to the log or a terminal: control characters would forge
// log entries ("\n2024-01-01 00:00:00.000: ...") or drive the terminal (ESC sequences).
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// Printable text stays as it is (Chinese and every other script included). Escaped: C0 controls
// and DEL ("\n", "\r", "\t", else "\x1b" style), C1 controls, line and paragraph separators and
// bidirectional overrides ("\u{2028}" style), and bytes that are not strict UTF-8 ("\xff").
std::string printable(std::string_view text);
// The same, appended to `out`.
void appendPrintable(std::string& out, std::string_view text);

}  // namespace orvel
