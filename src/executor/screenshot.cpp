/*
 * Measures the base64 payload of a screenshot without decoding it and replaces one that is too
 * large by a short note. strict_base64_size checks every character and the padding, then computes
 * the size by arithmetic; apply_screenshot_limit passes it the text after the data URL's first
 * comma and edits the result object in place.
 */
#include "executor/screenshot.hpp"

#include <string>

namespace morlith {
namespace {

// The 6-bit value of a base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::size_t> strict_base64_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // For "QQ==" both checks count, so padding is 2 and only the first two characters are checked
  // against the alphabet.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  const std::size_t data = text.size() - padding;
  for (std::size_t i = 0; i < data; ++i) {
    if (sextet(text[i]) < 0) return std::nullopt;
  }
  // The bits after the last whole byte must be zero.
  if (padding == 1 && (sextet(text[data - 1]) & 0x03) != 0) return std::nullopt;
  if (padding == 2 && (sextet(text[data - 1]) & 0x0F) != 0) return std::nullopt;
  // For "QQ==": 4/4*3-2 = 1 byte.
  return text.size() / 4 * 3 - padding;
}

void apply_screenshot_limit(json::Value& result) {
  if (!result.is_object()) return;
  const auto it = result.find("screenshot");
  if (it == result.end() || !it->is_string()) return;
  const std::string& text = it->get_ref<const std::string&>();
  const std::size_t comma = text.find(',');
  std::size_t bytes = 0;
  // A payload that is not strict base64 measures 0, so it never passes the limit and is kept as it
  // is.
  if (comma != std::string::npos) bytes = strict_base64_size(std::string_view(text).substr(comma + 1)).value_or(0);
  result["screenshot_bytes"] = bytes;
  // A screenshot of exactly kScreenshotLimitBytes is kept.
  if (bytes <= kScreenshotLimitBytes) return;
  result["screenshot"] = "[image omitted: screenshot " + std::to_string(bytes) + "B exceeds local limit " +
                         std::to_string(kScreenshotLimitBytes) + "B]";
  result["screenshot_omitted"] = true;
  result["screenshot_limit_bytes"] = kScreenshotLimitBytes;
}

}  // namespace morlith
