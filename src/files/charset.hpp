// File: files/charset.hpp
//
// Turning uploaded text in any of the web's encodings into UTF-8, the way
// browsers decode a resource: the encoding is named by a label ("utf-8",
// "latin1", "shift_jis", ...; case and surrounding blanks do not matter), a
// byte-order mark at the start of the bytes overrides the label and is
// removed, and bytes that are invalid in the encoding become U+FFFD.
//
// Example:
//   decode_text("\xFF\xFEh\0i\0", "utf-8")   == "hi"        // the BOM wins
//   decode_text("caf\xE9", "iso-8859-1")      == "café"      // windows-1252
//   decode_text("a\xFF", "no-such-label")     == "a\uFFFD"   // UTF-8
//
// UTF-8, UTF-16LE/BE, x-user-defined and the "replacement" encoding are
// decoded here; the other (legacy single- and multi-byte) encodings through
// ICU's converters.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morlith::files {

// encoding_for_label()
//
// The name of the encoding that `label` stands for ("UTF-8", "UTF-16LE",
// "windows-1252", ...), or nothing for a label that names no encoding.
// Example: encoding_for_label(" Latin1 ") == "windows-1252"
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// decode_text()
//
// `bytes` as UTF-8 text, decoded in the encoding of `label` (UTF-8 when the
// label names none) unless a byte-order mark says otherwise. Never fails.
[[nodiscard]] std::string decode_text(std::string_view bytes, std::string_view label);

}  // namespace morlith::files
