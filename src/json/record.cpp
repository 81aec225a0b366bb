/*
 * Builds the expectation texts that decode_record puts into its invalid-type and invalid-length
 * failures, from a record shape.
 */
#include "json/record.hpp"

namespace morlith::json::detail {

std::string struct_expectation(const RecordShape& shape) { return "struct " + std::string(shape.name); }

std::string length_expectation(const RecordShape& shape) {
  // Only a one-field shape takes the singular "element".
  return "struct " + std::string(shape.name) + " with " + std::to_string(shape.fields.size()) +
         (shape.fields.size() == 1 ? " element" : " elements");
}

}  // namespace morlith::json::detail
