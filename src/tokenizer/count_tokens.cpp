/*
 * Counts a text's tokens for a model by trying, in order, the registry's encoding for that model,
 * then cl100k_base, then an estimate of a quarter of its UTF-8 characters rounded up, always
 * clamped to 1 .. UINT32_MAX.
 */
#include "tokenizer/count_tokens.hpp"

#include <algorithm>

namespace morlith {
namespace {

std::uint32_t at_least_one(std::size_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(n, 1, UINT32_MAX));
}

}  // namespace

std::uint32_t count_tokens(tokenizer::Registry& registry, std::string_view model, std::string_view text) {
  auto encoding = registry.encoding_for_model(model);
  if (!encoding) encoding = registry.get_encoding("cl100k_base");
  if (encoding) return at_least_one((*encoding)->count(text));
  // Characters are the bytes that do not continue a UTF-8 sequence.
  const auto chars = static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  // Five characters give (5 + 3) / 4 = 2; an empty text gives 0, which at_least_one raises to 1.
  return at_least_one((chars + 3) / 4);
}

std::uint32_t count_tokens(std::string_view model, std::string_view text) {
  return count_tokens(tokenizer::Registry::shared(), model, text);
}

}  // namespace morlith
