#include "common/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace morlith {

std::string base64_encode(std::string_view bytes) {
  constexpr std::size_t kBlock = 3 * 16384;  // whole groups of three, so no padding inside
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4 + 1);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  // The block coder skips white space at either end and reads "=" anywhere
  // as zero bits: both are refused here.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (space(text.front()) || space(text.back())) return false;
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  if (text.find('=') != (pad == 0 ? std::string_view::npos : text.size() - pad)) return false;
  out.resize(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // The block coder keeps the zero bytes that padding stands for.
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

}  // namespace morlith
