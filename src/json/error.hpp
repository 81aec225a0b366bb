// File: json/error.hpp
//
// DecodeError: why a JSON text could not be read, and where the reader
// stopped. Its text form, "<message> at line <l> column <c>", is part of the
// contract of the typed decoders: clients see it in 422 answers.
#pragma once

#include <cstddef>
#include <string>

namespace morlith::json {

struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // to_string()
  //
  // "<message> at line <line> column <column>".
  [[nodiscard]] std::string to_string() const;

  bool operator==(const DecodeError&) const = default;
};

}  // namespace morlith::json
