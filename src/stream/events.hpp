// File: stream/events.hpp
//
// The events of a Responses stream, written in one place for every stream
// the gateway sends (live, cache replay, replay of a stored response, local
// calls, image description): EventWriter numbers each event and writes it,
// one call per event kind, and the calls per item kind give that item's
// whole lifecycle:
//
//   response   created (in_progress) ... completed, incomplete or failed,
//              each with the whole response object (responses/object.hpp)
//   reasoning  output_item.added {"type":"reasoning","summary":[]}
//              reasoning_summary_part.added, reasoning_summary_text.delta...
//              reasoning_summary_text.done, reasoning_summary_part.done,
//              output_item.done {"content":[{"type":"reasoning_text",...}],
//                                "summary":[{"type":"summary_text",...}]}
//   message    output_item.added, content_part.added, output_text.delta...
//              output_text.done, content_part.done, output_item.done
//   tool call  output_item.added, (function_call_arguments.delta and .done),
//              output_item.done
//   any item   output_item.added (in progress) and output_item.done
//
// Every payload is an object with "type" (the event name) and
// "sequence_number", its keys in sorted order, as the items it carries; the
// completed items below are the ones the final output lists hold, so an
// item reads the same in its done event and in the response object.
//
// Example:
//   std::uint32_t seq = 0;
//   std::vector<SseEvent> out;
//   EventWriter w(seq, out);
//   w.created(in_progress_text);          // the object as write_response() wrote it
//   w.message_added(0, "msg_1");          // output_item.added, content_part.added
//   w.text_delta(0, "msg_1", "Hi");
//   w.message_done(0, "msg_1", "Hi");     // output_text.done, content_part.done, output_item.done
//   w.finished("completed", final_text);  // response.completed
//
// A writer holds only references to its stream's counter and event list:
// make one wherever events are due. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "types/output.hpp"
#include "stream/event.hpp"

namespace morlith {

// The parts of the two text items:
// {"annotations":[],"logprobs":[],"text":..,"type":"output_text"},
// {"text":..,"type":"reasoning_text"} and {"text":..,"type":"summary_text"}.
[[nodiscard]] json::Value output_text_part(std::string_view text);
[[nodiscard]] json::Value reasoning_text_part(std::string_view text);
[[nodiscard]] json::Value summary_text_part(std::string_view text);

// The completed reasoning and message items (in done events and output
// lists). The reasoning item carries its text both as its "content"
// (reasoning_text) and as its "summary" (summary_text).
[[nodiscard]] json::Value reasoning_item_json(std::string_view id, std::string_view text);
[[nodiscard]] json::Value message_item_json(std::string_view id, std::string_view text);

class EventWriter {
 public:
  // `obfuscation`: every event also carries "obfuscation":"relay_replay"
  // (asked for by a client of a stored response's replay).
  EventWriter(std::uint32_t& sequence, std::vector<SseEvent>& out, bool obfuscation = false)
      : sequence_(sequence), out_(out), obfuscation_(obfuscation) {}

  // The response-level events {"type", "response": R}, R being the whole
  // response object whose compact JSON text is `response` (put in as it
  // stands): created and in_progress carry it in progress, the others
  // finished. finished() is completed(), incomplete() or failed() by the
  // object's `status` (completed() for any other status).
  void created(std::string_view response);
  void in_progress(std::string_view response);
  void completed(std::string_view response);
  void incomplete(std::string_view response);
  void failed(std::string_view response);
  void finished(std::string_view status, std::string_view response);

  // Any item: its announcement and its completion.
  void item_added(std::uint64_t index, json::Value item);
  void item_done(std::uint64_t index, json::Value item);

  // The reasoning item: announced in progress with an empty summary and its
  // one summary part opened; one delta per piece; closed with the whole
  // text. reasoning_done() returns the completed item.
  void reasoning_added(std::uint64_t index, std::string_view id);
  void reasoning_delta(std::uint64_t index, std::string_view id, std::string_view delta);
  json::Value reasoning_done(std::uint64_t index, std::string_view id, std::string_view text);

  // The message item: announced in progress with its one text part opened;
  // one delta per piece; closed with the whole text. message_done()
  // returns the completed item.
  void message_added(std::uint64_t index, std::string_view id);
  void text_delta(std::uint64_t index, std::string_view id, std::string_view delta, std::uint64_t content_index = 0);
  json::Value message_done(std::uint64_t index, std::string_view id, std::string_view text);

  // A tool-call item in one piece: announced in progress, a function call's
  // non-empty arguments as one delta and their done event (with the item's
  // name), completed. Returns the completed item.
  json::Value tool_call(std::uint64_t index, const ResponsesOutputItem& item);

  // A finished item (a stored response's, a local search's) sent again:
  // announced in progress, its texts and arguments as deltas inside their
  // parts (a reasoning item's text parts of its content as summary parts),
  // then completed exactly as given.
  void finished_item(std::uint64_t index, const json::Value& item);

  // The single events the lifecycles above are made of.
  void content_part_added(std::uint64_t index, std::string_view item_id, std::uint64_t content_index,
                          json::Value part);
  void output_text_done(std::uint64_t index, std::string_view item_id, std::uint64_t content_index,
                        std::string_view text);
  void content_part_done(std::uint64_t index, std::string_view item_id, std::uint64_t content_index,
                         json::Value part);
  void summary_part_added(std::uint64_t index, std::string_view item_id, std::uint64_t summary_index,
                          json::Value part);
  // A summary delta's "content_index" is always 0.
  void summary_delta(std::uint64_t index, std::string_view item_id, std::uint64_t summary_index,
                     std::string_view delta);
  void summary_text_done(std::uint64_t index, std::string_view item_id, std::uint64_t summary_index,
                         std::string_view text);
  void summary_part_done(std::uint64_t index, std::string_view item_id, std::uint64_t summary_index,
                         json::Value part);
  void arguments_delta(std::uint64_t index, std::string_view item_id, std::string_view delta);
  // `name`: the function's name as the client sees it in the item.
  void arguments_done(std::uint64_t index, std::string_view item_id, std::string_view name,
                      std::string_view arguments);

 private:
  void emit(std::string_view name, json::Value payload);
  void response(std::string_view name, std::string_view response);
  // A delta event written straight, as the hot path of a stream; a text
  // delta also carries "logprobs": [].
  void delta(std::string_view name, std::uint64_t index, std::string_view item_id, const std::uint64_t* content_index,
             const std::uint64_t* summary_index, bool logprobs, std::string_view delta);

  std::uint32_t& sequence_;
  std::vector<SseEvent>& out_;
  bool obfuscation_;
};

}  // namespace morlith
