// File: stream/stream_source.hpp
//
// The generators behind translate_stream() and translate_cached(), exposed
// for tests that drive them with a scripted upstream.
#pragma once

#include <memory>

#include "http/response.hpp"
#include "stream/chat_upstream.hpp"
#include "stream/translate_stream.hpp"

namespace morlith {

[[nodiscard]] http::EventSourcePtr make_stream_source(StreamInputs inputs, std::shared_ptr<ChatUpstream> upstream);
[[nodiscard]] http::EventSourcePtr make_replay_source(ReplayInputs inputs);

}  // namespace morlith
