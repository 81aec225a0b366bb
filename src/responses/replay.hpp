// File: responses/replay.hpp
//
// The cache replay of a create-response request: a cached streamed result
// sent again as the same kind of event stream a live answer gives, every
// item in one piece. Its tool calls are announced as the live stream
// announces them (responses/streamed_calls.hpp); the local ones (MCP tools,
// computer actions) are not run again: their outputs are the ones the live
// answer gave, kept in the entry. The replay saves the input items, the
// final object and the turn's history with the local calls' outputs (when
// `store` allows, so that a later turn can continue it) with its
// remembered reasoning, as a live answer does; it records no usage and
// fills no cache entry.
//
// Example (in the entry):
//   if (auto hit = services->request_cache->get(key))
//     co_return translate_cached(services, std::move(ctx), std::move(*hit));
//
// Like the live stream, the work runs as the server pulls the events; a
// client that goes away drops the replay where it stands.
#pragma once

#include <memory>

#include "cache/request_cache.hpp"
#include "http/response.hpp"
#include "responses/context.hpp"
#include "responses/services.hpp"

namespace morlith::responses {

// translate_cached(): never fails.
[[nodiscard]] http::Response translate_cached(std::shared_ptr<const Services> services, Context ctx,
                                              CachedResponse entry);

[[nodiscard]] http::EventSourcePtr make_replay_source(std::shared_ptr<const Services> services, Context ctx,
                                                      CachedResponse entry);

}  // namespace morlith::responses
