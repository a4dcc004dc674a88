// SPDX-License-Identifier: GPL-2.0-or-later
// The one escape of logged text that comes from outside (paths, other programs' words).
#pragma once

#include <string>
#include <string_view>

namespace pembrix {

bool isValidUtf8(std::string_view bytes);

// The one escape of every log line that names a path or repeats outside words: valid UTF-8 stays
// as it is, except a backslash (shown as two), a line feed (a backslash and "n"), and every other
// C0 byte, DEL, C1 character and byte that is not part of a valid sequence, each byte of which
// shows as a backslash, "x" and two hex digits. So no name can end a line, start a forged one or drive a terminal,
// and the bytes can be read back exactly.
std::string safeText(std::string_view bytes);

// The same escape for each line of a text of several lines (a program's words), its line feeds
// kept: every line stays one line of the log.
std::string safeLines(std::string_view text);

// Index of the last ":" in `text`, or -1 when it has none.
int getLastColon(std::string_view text);

}  // namespace pembrix
