// File: responses/extra.hpp
//
// Post-processing of every response object the gateway stores or sends:
// merge_response_extra() completes it with the request's extra object (the
// echoed request settings plus the locally produced prefix items), and
// limit_function_call_outputs() enforces a `max_tool_calls` limit.
//
// Example:
//   json::Value resp = {{"id", "resp_1"}, {"status", "completed"}, {"output", {A}}};
//   json::Value extra = {{"temperature", 0.5}, {kLocalPrefixItemsKey, {P}}};
//   merge_response_extra(resp, extra);   // output [P, A], temperature 0.5
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "types/output.hpp"
#include "types/request.hpp"

namespace morlith::responses {

// The extra object's key for the output items produced before the upstream
// call; it is never copied into a response.
inline constexpr std::string_view kLocalPrefixItemsKey = "x_morlith_local_output_prefix_items";

// local_prefix_items(): a copy of the prefix items of `extra` (none when it
// holds no list of them), for a stream that announces them before its own.
[[nodiscard]] std::vector<json::Value> local_prefix_items(const json::Value& extra);

// merge_response_extra()
//
// When `extra` is an object: a completed response with a list "output" gets
// the prefix items put ahead of its own; every other key of `extra` that the
// response lacks or holds as null is copied; a non-negative integer
// "max_tool_calls" in `extra` is applied with limit_function_call_outputs().
// Any other `extra` leaves the response unchanged.
void merge_response_extra(json::Value& response, const json::Value& extra);

// The same, taking what it needs from an extra object that the caller no
// longer needs instead of copying it: a key the response lacks moves over
// with its entry. What is left of `extra` is unspecified.
void merge_response_extra(json::Value& response, json::Value&& extra);

// extra_text() / extra_value()
//
// The extra object `extra`, kept without its "tools", with `tools` as its
// "tools" member: as text (the tools written as tools.text()), or as a tree
// (the tools copied). An `extra` that is not an object stays as it is.
[[nodiscard]] std::string extra_text(const json::Value& extra, const RequestTools& tools);
[[nodiscard]] json::Value extra_value(json::Value extra, const RequestTools& tools);

// merged_response_text()
//
// The text json::to_string() gives of `response` after
// merge_response_extra(response, extra), where `extra_text` is
// json::to_string(extra). When the extra object has neither prefix items
// nor a "max_tool_calls" other than null, which is the common case, the
// members of `extra_text` are copied into the text as they stand, without
// being read into a tree; `response` is then left as it was. Otherwise the
// extra object is read back and merged into `response`. Either way
// `response` ends with the merged object's "status".
[[nodiscard]] std::string merged_response_text(json::Value& response, std::string_view extra_text);

// The same for the extra object `extra` kept without its "tools", with
// `tools` as those: merged_response_text(response, extra_text(extra, tools)),
// without writing the extra object first.
[[nodiscard]] std::string merged_response_text(json::Value& response, const json::Value& extra,
                                               const RequestTools& tools);

// ExtraText: the extra object `extra` with `tools` as its "tools", its
// members' values written once, so that merging it into a response later
// copies their texts and writes only the response's own (a blocking answer
// makes it while the upstream works on the call). The tools are the text
// they share. An extra object that needs more than copying (prefix items,
// a limit on tool calls) is kept as extra_text() writes it and merged as
// that text is. Not copied or moved: it holds views into its text.
class ExtraText {
 public:
  ExtraText(const json::Value& extra, const RequestTools& tools);
  // The extra object of `request` with no conversation and no prefix items
  // (build_extra_object() of the request, its tools being `tools`), its
  // values written straight from the request without building the object.
  // A request that limits its tool calls is built as the object and kept
  // whole, as above.
  ExtraText(const ResponsesRequest& request, const RequestTools& tools);
  ExtraText(const ExtraText&) = delete;
  ExtraText& operator=(const ExtraText&) = delete;

  // value()
  //
  // The extra object with its tools, read back from the text (for the rare
  // answer that needs it as a tree: a failure's object).
  [[nodiscard]] json::Value value() const;

 private:
  friend std::string merged_response_text(json::Value& response, const ExtraText& extra);
  friend std::optional<std::string> merged_response_text(const ResponsesResponse& response, std::uint64_t created_at,
                                                         std::string_view status, const ExtraText& extra);
  void split(const json::Value& extra);
  void plan_answer();

  // A piece of a typed blocking answer's text: a text to copy, or the
  // answer's own member `own` (an index into its keys).
  struct Piece {
    std::string_view text;
    int own = -1;
  };

  RequestTools tools_;  // holds the tools' text
  // The members' values one after the other, or the whole object when not
  // split; made from a request, the members themselves ("key":value,).
  std::string text_;
  std::string keys_;    // the members' keys one after the other, where they are not literals
  // Keys: literals or into keys_; values: into text_ or the tools' text.
  std::vector<std::pair<std::string_view, std::string_view>> members_;
  bool split_ = false;
  // Made from a request: a typed blocking answer merged with the members,
  // as runs of members to copy from text_ with the answer's own members
  // and the tools between them.
  std::vector<Piece> answer_;
};

// merged_response_text(response, extra_text(extra, tools)) for the extra
// object of `extra`.
[[nodiscard]] std::string merged_response_text(json::Value& response, const ExtraText& extra);

// The same for a blocking answer's typed `response` with its time and
// status (the object response.to_value() with "created_at" and "status"),
// written straight from the record. Nothing when `extra` needs the object
// itself (prefix items, a limit on tool calls): the caller then makes it.
[[nodiscard]] std::optional<std::string> merged_response_text(const ResponsesResponse& response,
                                                              std::uint64_t created_at, std::string_view status,
                                                              const ExtraText& extra);

// limit_function_call_outputs()
//
// Keeps the first `max` items of type "function_call" and drops later ones
// (other items stay in place); when it dropped any, sets "status" to
// "incomplete" and "incomplete_details" to {"reason": "max_tool_calls"}.
void limit_function_call_outputs(json::Value& response, std::uint64_t max);

}  // namespace morlith::responses
