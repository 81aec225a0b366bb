// File: http/framing.hpp
//
// Checks of the header fields that decide how a request's body is framed,
// made before the request is routed. The parser underneath accepts some
// framings that a request must not use (a Transfer-Encoding whose codings
// are not exactly "chunked" leaves it with no body at all, so the body's
// bytes would be read as the next request); these are refused here.
//
// Example:
//   framing_refusal({{"Transfer-Encoding", "chunked"}})          // nothing
//   framing_refusal({{"Transfer-Encoding", "chunked, identity"}}) // 400
//   framing_refusal({{"Transfer-Encoding", "gzip, chunked"}})     // 501
//   framing_refusal({{"Host", "a"}, {"host", "b"}})               // 400
#pragma once

#include <optional>
#include <span>

#include "http/request.hpp"

namespace morlith::http {

// framing_refusal()
//
// The status a request with the header fields `headers` must be refused
// with, or nothing when its framing is sound:
//   400 when it has more than one Host field, or a Transfer-Encoding whose
//       codings are empty or not a plain list of tokens, or in which
//       "chunked" is not the last coding, or appears more than once;
//   501 when "chunked" is last but another coding comes before it, or the
//       only codings are ones this server does not decode ("gzip", "xchunked").
// Coding names compare without regard to ASCII case. Pure; thread-safe.
[[nodiscard]] std::optional<unsigned> framing_refusal(std::span<const Header> headers);

}  // namespace morlith::http
