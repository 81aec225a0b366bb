// File: translate/tool_output.hpp
//
// How the content of Responses input items reaches a Chat Completions
// upstream, which takes only text and image URL parts:
//   - a tool's output (function, MCP, computer, custom tool, tool search)
//     always travels as plain text; its images are replaced by short
//     placeholders naming the media type and size, never their data;
//   - a message's list content is reduced to its text when it has no
//     image, and turned into Chat content parts when it does.
//
// Chat content parts (untyped objects, written with sorted keys):
//   {"text": "...", "type": "text"}
//   {"image_url": {"url": "..."}, "type": "image_url"}
//
// A data image URL is a text of at least 11 bytes starting "data:image/".
// Inside a longer text such a URL ends at the first white space, so the
// words around it stay text parts of their own.
//
// Example:
//   format_image_url("data:image/png;base64,AAAA")
//   // == "[image omitted: image/png base64 4B]"
//   split_data_url_text("Look: data:image/png;base64,AAAA thanks")
//   // == [{"text":"Look:","type":"text"},
//   //     {"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},
//   //     {"text":"thanks","type":"text"}]
//
// Every function here is a pure function of its arguments: none fails, none
// logs, all are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "types/chat.hpp"

namespace morlith::translate {

// The input item types that hold a tool's output, each answering the call
// its "call_id" names.
inline constexpr std::string_view kToolOutputTypes[] = {"function_call_output", "mcp_tool_call_output",
                                                         "computer_call_output", "custom_tool_call_output",
                                                         "tool_search_output"};

// is_tool_output_type()
//
// Whether `type` is one of kToolOutputTypes (byte-exact).
[[nodiscard]] bool is_tool_output_type(std::string_view type) noexcept;

// contains_data_image()
//
// Whether "data:image/" occurs anywhere in `text`.
[[nodiscard]] bool contains_data_image(std::string_view text) noexcept;

// is_data_image_url()
//
// Whether `text` begins with "data:image/" (byte-exact, case-sensitive).
[[nodiscard]] bool is_data_image_url(std::string_view text) noexcept;

// format_image_url()
//
// The placeholder text that stands for an image in a tool's output:
//   - a URL that is not a data image URL: "[image_url] " + the URL;
//   - a data image URL without ";": "[image omitted]";
//   - otherwise "[image omitted: <media type> base64 <size>B]", the media
//     type being the text between "data:" and the first ";", and the size
//     the length of the URL minus (position of that ";" + 8), at least 0:
//     the payload length for the usual ";base64," form.
//
// Example:
//   format_image_url("https://x/a.png")  // == "[image_url] https://x/a.png"
[[nodiscard]] std::string format_image_url(std::string_view url);

// collect_tool_output_value()
//
// Appends the text pieces of one JSON value to `pieces`: nothing for null;
// the JSON text of a boolean or number; a string itself (a placeholder when
// it is a data image URL); each element of an array in turn. For an object:
// an MCP image block ({"type": "image", "data": <base64>, "mimeType": ...})
// gives the placeholder its data URL would get ("[image omitted]" without a
// string "mimeType"); any other object its string "text", the placeholder
// of its "image_url" (a string, or an object with a string "url") and the
// pieces of its "screenshot"; when none of those yields a piece, the
// object's compact JSON text, in which every image at any depth (a data
// image URL text, an MCP image block, as in the "content" of an MCP tool's
// result) is replaced by its placeholder.
//
// Example:
//   collect_tool_output_value(parse(R"([{"text":"a"},2])"), pieces)
//   // pieces gains "a" and "2"
//   collect_tool_output_value(parse(R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}]})"), pieces)
//   // pieces gains {"content":["[image omitted: image/png base64 4B]"]}
void collect_tool_output_value(const json::Value& value, std::vector<std::string>& pieces);

// tool_output_text()
//
// The text of a tool-output input item: the pieces of its members
// "screenshot", "image_url", "output" and "content" (in this order, each
// when present) joined by line feeds; when there are no pieces at all, the
// whole item as compact JSON text.
//
// Example:
//   tool_output_text(parse(R"({"type":"function_call_output","output":"ok"})"))
//   // == "ok"
[[nodiscard]] std::string tool_output_text(const json::Value& item);

// tool_message()
//
// The Chat tool message of a tool-output item: role "tool", the item's
// tool_output_text() as its content, "[FAILED] " ahead of it when the item
// has "success": false (any other "success" changes nothing), and its
// string "call_id" (else "") as `tool_call_id`. The request translation
// and the turn a stored answer leaves (its local calls' outputs) both make
// their tool messages here, so the two agree.
//
// Example:
//   tool_message(parse(R"({"type":"mcp_tool_call_output","call_id":"c1","output":"ok"})"))
//   // {"role": "tool", "content": "ok", "tool_call_id": "c1"}
[[nodiscard]] ChatMessage tool_message(const json::Value& item);

// flatten_content_text()
//
// The text of a list content that has no image: the string "text"
// members of the parts concatenated in order, skipping parts of type
// "input_image" and "image_url". A value that is not an array gives "".
//
// Example:
//   flatten_content_text(parse(R"([{"type":"input_text","text":"a"},
//                                  {"type":"output_text","text":"b"}])"))
//   // == "ab"
[[nodiscard]] std::string flatten_content_text(const json::Value& parts);

// split_data_url_text()
//
// The Chat content parts of a text that holds data image URLs, as a JSON
// array in text order: each URL (from "data:image/" to the first white
// space) becomes an image part, and the text between, before and after the
// URLs, trimmed of Unicode white space, becomes a text part when not empty.
// A text without "data:image/" gives one text part with the trimmed text,
// or an empty array when nothing is left.
//
// Example:
//   split_data_url_text("data:image/png;base64,AAAA")  // one image part
[[nodiscard]] json::Value split_data_url_text(std::string_view text);

// build_content_parts()
//
// The Chat content parts of a list content that has an image, as a JSON
// array in the order of the input parts: a part of type "image_url" is
// copied; an "input_image" becomes an image part whose URL is its string
// "image_url" (else ""); any other part gives its string "text" (else ""),
// as one text part, or, when the text contains "data:image/", as the parts
// of split_data_url_text(). A value that is not an array gives an empty
// array.
//
// Example:
//   build_content_parts(parse(R"([{"type":"input_text","text":"hi"},
//                                 {"type":"input_image","image_url":"https://x"}])"))
//   // == [{"text":"hi","type":"text"},{"image_url":{"url":"https://x"},"type":"image_url"}]
[[nodiscard]] json::Value build_content_parts(const json::Value& parts);

}  // namespace morlith::translate
