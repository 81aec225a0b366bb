// File: responses/streamed_calls.hpp
//
// StreamedCalls: the tool calls of a streamed answer, live or replayed from
// the request cache, announced and written down in one place, so that both
// streams give a call alike:
//   announce()          each call the upstream made, in its order, as an
//                       output item: the item of the call, a call past the
//                       request's `max_tool_calls` kept back (ToolCallLimit),
//                       the call's id from the answer's namer, its events;
//                       the local calls among them (MCP tools, computer
//                       actions) gathered for running;
//   local_calls()       the runner of those local calls (the live stream);
//   replay_outputs()    the outputs a live answer's local calls gave, kept in
//                       its cache entry, sent again for the calls as this
//                       answer announced them (the replay, which runs no
//                       call again);
//   write_turn()        the turn the answer leaves (Recorder::turn()): the
//                       assistant's text, reasoning and calls under the ids
//                       announced, then the local calls' outputs among the
//                       answer's items, each item marked for the message
//                       that carries it;
//   cache_entry()       what the request cache keeps of the answer, the
//                       outputs of its local calls included.
//
// Example (a live stream once "[DONE]" has come):
//   StreamedCalls calls(ctx, rec);
//   calls.announce(std::move(upstream_calls), w, first, prefix_count, output);
//   auto runner = calls.local_calls(*services, output_index_after_the_calls);
//   ...  // the runner's events; its items appended to `output`
//   calls.write_turn(std::move(ctx.chat.messages), text, reasoning, output);
//   if (auto entry = calls.cache_entry(text, reasoning, usage)) rec.fill_cache(std::move(*entry));
//
// A StreamedCalls refers to its runner's Context and Recorder, which must
// outlive it; one answer, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/request_cache.hpp"
#include "json/value.hpp"
#include "responses/context.hpp"
#include "responses/local_calls.hpp"
#include "responses/object.hpp"
#include "responses/recorder.hpp"
#include "responses/services.hpp"
#include "stream/events.hpp"

namespace morlith::responses {

class StreamedCalls {
 public:
  StreamedCalls(const Context& ctx, const Recorder& rec) : ctx_(ctx), rec_(rec), limit_(ctx.echo.max_tool_calls) {}

  // announce()
  //
  // Takes the answer's tool calls as the upstream made them, in its order,
  // and announces each with `w` as an output item from index `first` on;
  // `own_first` is the index of the answer's first own item (the leading
  // items of a local search do not count for an unnamed call's id).
  // Appends each completed item to `output`. Call it once.
  void announce(std::vector<CachedToolCall> calls, EventWriter& w, std::uint64_t first, std::uint64_t own_first,
                std::vector<json::Value>& output);

  // cut(): whether announce() kept a call back at the request's limit.
  [[nodiscard]] bool cut() const { return limit_.cut(); }

  // local_calls()
  //
  // The runner of the local calls announced, MCP tools first, their output
  // items from index `first` on.
  [[nodiscard]] std::unique_ptr<LocalCallRunner> local_calls(const Services& services, std::uint64_t first);

  // replay_outputs()
  //
  // The local outputs `kept` (a cache entry's), each for its call as
  // announce() gave it out: announced ("added" in progress with output
  // null, then "done") from index `first` on and appended to `output`, in
  // their order. An output whose call was not announced is left out.
  void replay_outputs(std::span<const CachedLocalOutput> kept, EventWriter& w, std::uint64_t first,
                      std::vector<json::Value>& output) const;

  // write_turn()
  //
  // Recorder::turn() with `request_messages`, the assistant message of
  // `text`, `reasoning` and the calls under the ids announce() gave them,
  // and the outputs of the local calls among `output` (the answer's items
  // as announced, "mcp_tool_call_output" and "computer_call_output" ones
  // among them), which the cache entry keeps too. Call it once, after
  // announce().
  void write_turn(std::vector<ChatMessage> request_messages, std::string_view text, std::string_view reasoning,
                  std::span<const json::Value> output);

  // cache_entry()
  //
  // The answer as the request cache keeps it: its text, reasoning, usage,
  // the calls as the upstream made them and what the local outputs of
  // write_turn() gave each call. Nothing when an output names no call
  // announced: a replay could not give it, so the answer is not cached.
  [[nodiscard]] std::optional<CachedResponse> cache_entry(std::string text, std::string reasoning,
                                                          std::optional<ChatUsage> usage) const;

 private:
  const Context& ctx_;
  const Recorder& rec_;
  ToolCallLimit limit_;
  std::vector<CachedToolCall> calls_;
  std::vector<std::optional<std::string>> announced_;  // each call's id as announced, by its place
  std::vector<std::pair<std::string, McpToolInvocation>> mcp_calls_;
  std::vector<std::pair<std::string, ComputerActionInvocation>> computer_calls_;
  std::vector<CachedLocalOutput> local_outputs_;  // as write_turn() was given them
  bool outputs_kept_ = true;                       // each of them named a call announced
};

}  // namespace morlith::responses
