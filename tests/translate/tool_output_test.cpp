/*
 * Checks the helpers that turn tool outputs and content parts into upstream text or chat parts
 * without passing image data through: data URLs become placeholders in text, and are split out as
 * image parts in content. Each test is a table of input and expected output run through one
 * function, with SCOPED_TRACE naming the input so a failing row can be told apart. Expected JSON
 * lists members in key order, which is how json::to_string writes them here, so a new row must
 * keep that order to compare equal.
 */
#include "translate/tool_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/json_text.hpp"

namespace morlith::translate {
namespace {

// The payload after "base64," is four characters, so every placeholder made from this URL reports
// 4B.
constexpr std::string_view kPng = "data:image/png;base64,AAAA";
// The exact text this data URL becomes wherever a tool output or an MCP image block is replaced.
constexpr std::string_view kPngPlaceholder = "[image omitted: image/png base64 4B]";

// Both members view string literals, so each table needs no storage of its own.
struct OutputCase {
  std::string_view in;
  std::string_view out;
};

// The reported size is the byte count from the ";" on, minus the eight bytes of ";base64,", and
// never below zero. So ";base64,AAAA" is 12 bytes and gives 4B, ";12345678" is 9 and gives 1B, and
// ";abc" gives 0B. A data URL with no ";" gets the bare placeholder. Any text not starting byte
// for byte with "data:image/" is echoed after "[image_url] ".
TEST(FormatImageUrl, NamesMediaTypeAndPayloadSize) {
  const OutputCase cases[] = {
      {kPng, kPngPlaceholder},
      {"data:image/jpeg;base64,AAAAAAAA", "[image omitted: image/jpeg base64 8B]"},
      {"data:image/png", "[image omitted]"},
      {"data:image/", "[image omitted]"},
      {"https://example.com/a.png", "[image_url] https://example.com/a.png"},
      {"", "[image_url] "},
      // fewer than 8 bytes from the ";" on: size 0
      {"data:image/;abc", "[image omitted: image/ base64 0B]"},
      {"data:image/;1234567", "[image omitted: image/ base64 0B]"},
      {"data:image/;12345678", "[image omitted: image/ base64 1B]"},
      // too short, or not byte-exact
      {"data:image", "[image_url] data:image"},
      {"DATA:image/png;base64,AAAA", "[image_url] DATA:image/png;base64,AAAA"},
      {" data:image/png;base64,AAAA", "[image_url]  data:image/png;base64,AAAA"},
  };
  for (const OutputCase& c : cases) {
    // Names the input so a failing row is identified in the report.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(format_image_url(c.in), c.out);
  }
}

// Unlike format_image_url, the prefix may appear anywhere in the text, but its case and its
// trailing slash must match exactly.
TEST(ContainsDataImage, FindsTheExactPrefixAnywhere) {
  EXPECT_TRUE(contains_data_image("see data:image/png;base64,AAAA"));
  EXPECT_TRUE(contains_data_image("data:image/"));
  EXPECT_FALSE(contains_data_image("data:image"));
  EXPECT_FALSE(contains_data_image("DATA:IMAGE/png"));
  EXPECT_FALSE(contains_data_image("data:text/plain,x"));
}

// A string output is taken as text unless it is a data URL. An array gives one piece per line,
// nulls and empty arrays adding nothing. Recognised image members of an object become placeholders
// or "[image_url]" text. An object with nothing recognised is written as JSON with only its data
// URLs and image blocks replaced. If no piece is found, the whole item is written as JSON.
TEST(ToolOutputText, GathersTextAndReplacesImages) {
  // Top-level members are read in the fixed order screenshot, image_url, output, content, which is
  // why the fifth-from-last row starts with the screenshot placeholder even though its member
  // comes last.
  const OutputCase cases[] = {
      {R"({"type":"function_call_output","call_id":"c","output":"ok"})", "ok"},
      {R"({"type":"function_call_output","output":""})", ""},
      {R"({"type":"function_call_output","output":3})", "3"},
      {R"({"type":"function_call_output","output":[true,1.5,-2]})", "true\n1.5\n-2"},
      {R"({"type":"function_call_output","output":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]})",
       "a\nb"},
      {R"({"type":"function_call_output","output":[null,[1,"x"],[]]})", "1\nx"},
      {R"({"type":"function_call_output","output":"data:image/png;base64,AAAA"})", kPngPlaceholder},
      // image members of an output object
      {R"({"type":"function_call_output","output":{"type":"input_image","image_url":"data:image/png;base64,AAAA"}})",
       kPngPlaceholder},
      {R"({"type":"computer_call_output","output":{"type":"computer_screenshot","image_url":"data:image/png;base64,AAAA","file_id":"f"}})",
       kPngPlaceholder},
      {R"({"type":"function_call_output","output":{"image_url":{"url":"https://x/a.png"}}})",
       "[image_url] https://x/a.png"},
      {R"({"type":"function_call_output","output":{"screenshot":{"image_url":{"url":"data:image/jpeg;base64,AAAAAAAA"}}}})",
       "[image omitted: image/jpeg base64 8B]"},
      {R"({"type":"function_call_output","output":{"text":"t","image_url":"https://x","screenshot":"data:image/png;base64,AAAA"}})",
       "t\n[image_url] https://x\n[image omitted: image/png base64 4B]"},
      // an object with nothing recognisable is written as JSON, its own
      // data URL members replaced
      {R"({"type":"function_call_output","output":{"status":"ok","shot":"data:image/png;base64,AAAA"}})",
       R"({"shot":"[image omitted: image/png base64 4B]","status":"ok"})"},
      {R"({"type":"function_call_output","output":{"status":"ok","url":"https://x"}})",
       R"({"status":"ok","url":"https://x"})"},
      {R"({"type":"function_call_output","output":{"screenshot":null,"image_url":{"url":5}}})",
       R"({"image_url":{"url":5},"screenshot":null})"},
      {R"({"type":"mcp_tool_call_output","output":{"content":[{"type":"text","text":"r"}]}})",
       R"({"content":[{"text":"r","type":"text"}]})"},
      // an MCP tool's image blocks, and images nested deeper, never go as
      // their data
      {R"({"type":"mcp_tool_call_output","output":{"content":[{"type":"text","text":"r"},{"type":"image","data":"AAAA","mimeType":"image/png"}],"isError":false}})",
       R"({"content":[{"text":"r","type":"text"},"[image omitted: image/png base64 4B]"],"isError":false})"},
      {R"({"type":"mcp_tool_call_output","output":{"content":[{"type":"image","data":"AAAA"}]}})",
       R"({"content":["[image omitted]"]})"},
      {R"({"type":"function_call_output","output":[{"type":"text","text":"r"},{"type":"image","data":"AAAAAAAA","mimeType":"image/jpeg"}]})",
       "r\n[image omitted: image/jpeg base64 8B]"},
      {R"({"type":"function_call_output","output":{"result":{"shots":["data:image/png;base64,AAAA"]}}})",
       R"({"result":{"shots":["[image omitted: image/png base64 4B]"]}})"},
      // not an image block: no string data
      {R"({"type":"function_call_output","output":{"type":"image","data":7}})", R"({"data":7,"type":"image"})"},
      // members in a fixed order: screenshot, image_url, output, content;
      // a top-level string is taken as text unless it is a data URL
      {R"({"type":"computer_call_output","content":["c"],"output":"o","image_url":"https://x","screenshot":"data:image/png;base64,AAAA"})",
       "[image omitted: image/png base64 4B]\nhttps://x\no\nc"},
      {R"({"type":"function_call_output","output":null,"content":"c"})", "c"},
      // no pieces at all: the whole item
      {R"({"type":"function_call_output","call_id":"c","output":null})",
       R"({"call_id":"c","output":null,"type":"function_call_output"})"},
      {R"({"type":"custom_tool_call_output","output":[],"screenshot":null})",
       R"({"output":[],"screenshot":null,"type":"custom_tool_call_output"})"},
      {R"({"type":"tool_search_output","call_id":"c"})", R"({"call_id":"c","type":"tool_search_output"})"},
  };
  // json_of turns each literal into a value, so rows are written as JSON text.
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tool_output_text(testing::json_of(c.in)), c.out);
  }
}

// Only parts whose text is a string and whose type is absent or not an image type count. Their
// texts are joined with no separator, so "a" and "b" give "ab". Anything but an array gives the
// empty string.
TEST(FlattenContentText, ConcatenatesTheTextOfNonImageParts) {
  const OutputCase cases[] = {
      {R"([{"type":"input_text","text":"a"},{"type":"input_image","image_url":"https://x"},{"type":"output_text","text":"b"}])",
       "ab"},
      {R"([{"type":"image_url","text":"x"},{"text":"t"},{"type":"input_text","text":5},null,"s",{"type":"input_image","text":"y"}])",
       "t"},
      {R"([])", ""},
      {R"("not a list")", ""},
  };
  // Same table-driven pattern as above: one row, one call, one exact comparison.
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(flatten_content_text(testing::json_of(c.in)), c.out);
  }
}

// Text is cut at white space, ASCII or Unicode such as U+3000 and U+00A0, around each data URL.
// The words between URLs stay as one trimmed text part, while text with no URL, such as "two
// words", is kept whole. Only white space ends a URL, so ")" stays inside it. Text of white space
// alone gives an empty array.
TEST(SplitDataUrlText, DataUrlEndsAtWhiteSpace) {
  const OutputCase cases[] = {
      {"Look: data:image/png;base64,AAAA thanks",
       R"([{"text":"Look:","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
       R"({"text":"thanks","type":"text"}])"},
      {"data:image/png;base64,AAAA", R"([{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}])"},
      {" \n data:image/png;base64,AAAA\r\n",
       R"([{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}])"},
      // Unicode white space ends the URL too
      {"x\u3000data:image/png;base64,AAAA\u00a0y",
       R"([{"text":"x","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
       R"({"text":"y","type":"text"}])"},
      // each data URL is its own image, the words between stay in order
      {"a data:image/png;base64,AAAA b  data:image/gif;base64,BB\tc",
       R"([{"text":"a","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
       R"({"text":"b","type":"text"},{"image_url":{"url":"data:image/gif;base64,BB"},"type":"image_url"},)"
       R"({"text":"c","type":"text"}])"},
      {"data:image/png;base64,AAAA data:image/png;base64,BBBB",
       R"([{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/png;base64,BBBB"},"type":"image_url"}])"},
      // only white space ends the URL
      {"see(data:image/png;base64,AAAA)",
       R"x([{"text":"see(","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA)"},"type":"image_url"}])x"},
      {"two words", R"([{"text":"two words","type":"text"}])"},
      {"  ", "[]"},
  };
  // The parts are compared as serialized JSON, so member order and spacing both matter.
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::to_string(split_data_url_text(c.in)), c.out);
  }
}

// Each input part gives one part, except a text holding a data URL, which splits as
// split_data_url_text does. An input_image keeps only a string url, else "", and loses detail. A
// part already of type image_url passes through with all its members. Anything else becomes a text
// part with its string text or "". A non-array input gives an empty array.
TEST(BuildContentParts, OnePartPerInputPartExceptSplitTexts) {
  const OutputCase cases[] = {
      {R"([{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"https://x","detail":"high"}])",
       R"([{"text":"hi","type":"text"},{"image_url":{"url":"https://x"},"type":"image_url"}])"},
      {R"([{"type":"image_url","image_url":{"url":"u","detail":"low"},"extra":1}])",
       R"([{"extra":1,"image_url":{"detail":"low","url":"u"},"type":"image_url"}])"},
      {R"([{"type":"input_image"},{"type":"input_image","image_url":{"url":"u"}}])",
       R"([{"image_url":{"url":""},"type":"image_url"},{"image_url":{"url":""},"type":"image_url"}])"},
      // a text holding a data URL among other words keeps those words
      {R"([{"type":"input_text","text":"see data:image/png;base64,AAAA please"},{"type":"input_text","text":"next"}])",
       R"([{"text":"see","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
       R"({"text":"please","type":"text"},{"text":"next","type":"text"}])"},
      {R"([{"type":"output_text","text":"data:image/png;base64,AAAA"}])",
       R"([{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}])"},
      // other parts: their text unchanged, else the empty text
      {R"([null,{"type":"input_text"},3,{"type":"output_text","text":"  spaced  "}])",
       R"([{"text":"","type":"text"},{"text":"","type":"text"},{"text":"","type":"text"},{"text":"  spaced  ","type":"text"}])"},
      {R"({"type":"input_text","text":"not a list"})", "[]"},
  };
  // Each row builds the parts from parsed JSON and compares their serialized form.
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::to_string(build_content_parts(testing::json_of(c.in))), c.out);
  }
}

}  // namespace
}  // namespace morlith::translate
