#include "common/ids.hpp"

#include <uuid/uuid.h>

namespace morlith {

std::string uuid_v4_hex() {
  uuid_t raw;
  uuid_generate_random(raw);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[raw[i] >> 4];
    out[2 * i + 1] = kDigits[raw[i] & 0x0f];
  }
  return out;
}

std::string new_id(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 32);
  out.append(prefix);
  out.append(uuid_v4_hex());
  return out;
}

}  // namespace morlith
