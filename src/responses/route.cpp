/*
 * Builds the pieces of an upstream call: a base URL with one trailing slash, and the call's header
 * fields.
 */
#include "responses/route.hpp"

namespace morlith::responses {

std::string join_base(std::string_view base) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> upstream_headers(std::string_view api_key,
                                                                                  bool json_body) {
  // A key holding CR or LF could break the header line, so the whole list is refused.
  if (api_key.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  if (json_body) out.emplace_back("Content-Type", "application/json");
  if (!api_key.empty()) out.emplace_back("Authorization", "Bearer " + std::string(api_key));
  return out;
}

}  // namespace morlith::responses
