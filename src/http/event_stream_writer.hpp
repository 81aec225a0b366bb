// File: http/event_stream_writer.hpp (internal to the http module)
//
// Writes the body of an event-stream response, whose header is already
// sent, as chunks: one per event pulled from the source, a keep-alive
// comment after each quiet interval, and the last chunk at the end. The
// socket is watched meanwhile, so that a client that goes away cancels the
// pending pull; when the server stops (the connection coroutine is
// cancelled), the source's last words go out before the stream ends.
//
// Example:
//   const bool usable = co_await write_event_stream(wire, buffer, std::move(res.events), options);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/response.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"

namespace morlith::http::detail {

// write_event_stream()
//
// Streams `source` on `wire`. `buffer` receives what the client sends ahead
// meanwhile (at most 64 KiB are watched for). Returns whether the
// connection is still usable afterwards. A failure of the source is logged
// and ends the stream; it never throws for I/O errors. `stopped`: the
// server has stopped already; the source is not pulled, its
// on_server_stop() chunk is the whole body.
[[nodiscard]] boost::asio::awaitable<bool> write_event_stream(Wire& wire, boost::beast::flat_buffer& buffer,
                                                              EventSourcePtr source, const ServerOptions& options,
                                                              bool stopped = false);

}  // namespace morlith::http::detail
