// File: upstream/curl_client.hpp
//
// The upstream client for TLS and proxied URLs (make_client() in
// upstream/plain_client.hpp sends plain ones elsewhere): libcurl's multi
// interface driven by Asio.
// libcurl's socket and timer callbacks become Asio waits, so nothing blocks
// a worker thread. Built on lanes (runtime/lanes.hpp), the client drives
// one multi handle per lane: a request sent from a lane's thread runs there
// without changing threads, unless its lane holds no idle connection to the
// request's host while another lane does: then the transfer (and the reads
// of its body) runs on that lane, which reuses its connection. A request
// sent from elsewhere goes to the lanes in turn, or to a lane holding an
// idle connection.
//
// Behaviour: one connection pool for the whole client: idle connections
// kept up to 4 per host across all lanes (a connection going idle beyond
// that is closed), never expired by age; busy connections are never closed
// to make room; DNS answers and TLS sessions shared by all lanes. A total
// time-out per request (300 s by default) that runs until the body has been
// read; proxies from the environment (http_proxy, https_proxy, no_proxy, as
// libcurl reads them); TLS verified against the system CA store; redirects
// are not followed; requests with a body carry an empty "Expect:" so that
// no 100-continue round trip happens.
//
// Example:
//   auto client = upstream::make_curl_client(lanes.contexts(), {});
//   if (!client) return fail(client.error());
//   state->http_client = std::move(*client);
//
// See upstream/client.hpp for the interface and its contract.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "upstream/client.hpp"

namespace boost::asio {
class io_context;
}

namespace morlith::upstream {

struct CurlOptions {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
  long max_idle_per_host = 4;  // across all lanes
  // How long an idle pooled connection stays reusable; zero: until the peer
  // closes it (libcurl's own default drops it after 118 s).
  std::chrono::seconds max_idle_age{0};
  std::size_t pause_threshold = 256 * 1024;  // buffered body bytes before the transfer pauses
};

// make_curl_client()
//
// Builds the client with one multi handle per lane; each lane must be run
// by exactly one thread (a single io_context run by one thread is a lane
// too). Fails with libcurl's description when libcurl cannot be
// initialised, or when `lanes` is empty. The io_contexts must outlive the
// client and every response it returned. Thread-safe.
[[nodiscard]] std::expected<ClientPtr, std::string> make_curl_client(std::span<boost::asio::io_context* const> lanes,
                                                                     CurlOptions options = {});

}  // namespace morlith::upstream
