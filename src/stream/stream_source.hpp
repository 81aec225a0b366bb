// File: stream/stream_source.hpp
//
// The generators behind translate_stream() and translate_cached(), exposed
// for tests that drive them with a scripted upstream.
#pragma once

#include <memory>

#include "http/response.hpp"
#include "stream/chat_upstream.hpp"
#include "stream/translate_stream.hpp"
#include "upstream/backoff.hpp"

namespace morlith {

// make_stream_source(): the live stream of one answer; `backoff` paces the
// retries of the upstream call (a timer unless a test injects its wait).
[[nodiscard]] http::EventSourcePtr make_stream_source(StreamInputs inputs, std::shared_ptr<ChatUpstream> upstream,
                                                      upstream::Backoff backoff = {});
[[nodiscard]] http::EventSourcePtr make_replay_source(ReplayInputs inputs);

}  // namespace morlith
