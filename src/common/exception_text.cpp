/*
 * Rethrows the stored exception to read its message, falling back to fixed texts for other cases.
 */
#include "common/exception_text.hpp"

namespace morlith {

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace morlith
