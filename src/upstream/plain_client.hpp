// File: upstream/plain_client.hpp
//
// The upstream client for plain "http://" URLs: HTTP/1.1 over Asio sockets,
// without libcurl, for the common case of an upstream on this machine or
// the local network. A request runs on its caller's lane (or on the lanes
// in turn for a caller on none) from its head to its body's end.
//
// Behaviour, the same as the libcurl client's (upstream/curl_client.hpp):
// one pool of idle connections for the whole client, up to
// `max_idle_per_host` per host across all lanes, and never expired by age
// unless `max_idle_age` is set; any lane takes any idle connection, its own
// first. A connection going idle beyond the limit stays with its lane only
// until the lane has run the handlers already due, so that a request among
// them takes it instead of opening a new one, and then closes unless the
// pool has made room meanwhile (at 64 concurrent requests this saves most
// of the connections that would otherwise be opened and closed again). An idle
// connection that the peer closes leaves the pool as soon as its lane sees
// the close, and one closed unseen is found out before it is used (unless
// it was given back under a millisecond ago). A request is sent once: only
// one that its reused connection refused before a byte of it was written
// goes again, once, on a new connection; one that went out and met a
// closed connection fails (kConnect), for the caller to retry or not (libcurl
// sends such a request again). A total time-out per
// request that runs until the body has been read; no redirects followed;
// a body pulled from the socket only as it is read (back-pressure); the
// request carries the caller's headers, "Host", "Accept: */*" and, with a
// body, "Content-Length". No proxies and no TLS: make_client() sends those
// URLs through libcurl.
//
// Example:
//   auto client = upstream::make_plain_client(lanes.contexts(), {});
//   auto response = co_await (*client)->send(std::move(request));
//
// See upstream/client.hpp for the interface and its contract.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "upstream/client.hpp"
#include "upstream/curl_client.hpp"

namespace boost::asio {
class io_context;
}

namespace morlith::upstream {

// make_plain_client()
//
// A client on `lanes` (never empty) for "http://" URLs; any other URL fails
// with kInvalidUrl. Uses `options` as the libcurl client does.
[[nodiscard]] std::expected<ClientPtr, std::string> make_plain_client(
    std::span<boost::asio::io_context* const> lanes, CurlOptions options = {});

// make_client()
//
// The gateway's one upstream client: "http://" URLs go through the plain
// client unless the environment names a proxy for them (http_proxy or
// all_proxy), everything else through libcurl. Both run on `lanes`.
[[nodiscard]] std::expected<ClientPtr, std::string> make_client(std::span<boost::asio::io_context* const> lanes,
                                                                CurlOptions options = {});

}  // namespace morlith::upstream
