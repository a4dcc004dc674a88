// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/SafeText.h"

#include <cstdint>

namespace pembrix {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the byte there does not start one.
size_t sequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string safeLines(std::string_view text) {
  std::string out;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    out += safeText(text.substr(from, end - from));
    if (end < text.size()) out += '\n';
    from = end + 1;
  }
  return out;
}

std::string safeText(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() + 16);
  auto escape = [&](std::uint8_t b) {
    text += "\\x";
    text += hex[b >> 4];
    text += hex[b & 0xF];
  };
  for (size_t i = 0; i < bytes.size();) {
    auto b = static_cast<std::uint8_t>(bytes[i]);
    size_t n = sequenceLength(bytes, i);
    if (b == '\\') {
      text += "\\\\";
      ++i;
    } else if (b == '\n') {
      text += "\\n";
      ++i;
    } else if (n == 0 || b < 0x20 || b == 0x7F) {
      // Not valid UTF-8 here, or a C0 control or DEL.
      escape(b);
      ++i;
    } else if (b == 0xC2 && static_cast<std::uint8_t>(bytes[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls, which some terminals obey (CSI, NEL).
      escape(b);
      escape(static_cast<std::uint8_t>(bytes[i + 1]));
      i += 2;
    } else {
      text.append(bytes.substr(i, n));
      i += n;
    }
  }
  return text;
}

int getLastColon(std::string_view text) {
  size_t at = text.rfind(':');
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace pembrix
