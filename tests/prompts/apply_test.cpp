/*
 * Tests placeholder rendering under a byte bound, the trimming join of prompt texts, and
 * PromptRegistry::apply_to_request, which resolves a request's prompt field against prompt files
 * and rewrites the request's instructions, input, system and metadata. The fixture writes those
 * files into a fresh temporary directory. Each table case decodes a request, applies the prompt
 * and compares summary() of the fields that may change. The failure table checks each error's
 * status, message and "prompt" param, and that the prompt field is cleared while every field
 * summary() covers keeps its value.
 */
#include "prompts/apply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "prompts/registry.hpp"
#include "support/temp_dir.hpp"
#include "types/request.hpp"
#include "support/json_text.hpp"

namespace morlith::prompts {
namespace {

using testing::TempDir;
using testing::write_text;

// The bound of the rendered texts in these tests.
constexpr std::size_t kRenderLimit = std::size_t{1} << 20;

// Only an exact {{name}} that matches a key is replaced, so spaced or differently cased names, and
// names with no variable, stay as written. String values go in without quotes and other values as
// their JSON text with keys sorted, and the empty key matches {{}}. In the last case the extra
// braces stay, and so does the {{m}} that the value brings in, as there is no variable m.
TEST(RenderVariables, ReplacesExactPlaceholders) {
  struct Case {
    std::string_view text;
    std::string_view variables;
    std::string_view want;
  };
  const Case cases[] = {
      {"Count {{n}}", R"({"n":3})", "Count 3"},
      {"Count {{n}}", R"({"n":"x"})", "Count x"},
      {"{{n}}{{n}}-{{n}}", R"({"n":1.5})", "1.51.5-1.5"},
      {"v={{v}}", R"({"v":{"b":[true,null],"a":"\""}})", R"(v={"a":"\"","b":[true,null]})"},
      {"{{ n }} {{N}} {{m}}", R"({"n":1})", "{{ n }} {{N}} {{m}}"},
      {"a{{}}b", R"({"":"-"})", "a-b"},
      {"{{n}}", R"({})", "{{n}}"},
      {"{{{n}}}", R"({"n":"<{{m}}>"})", "{<{{m}}>}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render_variables_within(c.text, testing::json_of(c.variables), kRenderLimit), c.want);
  }
  // Each variable works on the text the previous one left: "a" (applied
  // first, the keys being in order) brings in a placeholder that "b" fills.
  EXPECT_EQ(render_variables_within("{{a}}", testing::json_of(R"({"a":"{{b}}","b":"B"})"), kRenderLimit), "B");
}

// Each part is trimmed, with Unicode spaces such as U+3000 and U+00A0 included, and blank or
// absent parts are dropped. What remains is joined with one blank line. non_empty applies the same
// trim and gives nullopt when nothing is left.
TEST(JoinPromptText, TrimsAndSkipsBlankParts) {
  struct Case {
    std::optional<std::string_view> first, second;
    std::string_view want;
  };
  const Case cases[] = {
      {" a ", "\tb\n", "a\n\nb"},
      {"a", "   ", "a"},
      {std::nullopt, " b", "b"},
      {"\u3000", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_prompt_text(c.first, c.second), c.want);
  }
  EXPECT_EQ(non_empty(" x "), "x");
  EXPECT_EQ(non_empty("\n \u00a0"), std::nullopt);
  EXPECT_EQ(non_empty(std::nullopt), std::nullopt);
}

// The fields the application may change, as one JSON text.
std::string summary(const ResponsesRequest& r) {
  // Text input stays a JSON string and item input becomes an array of its items. Absent optionals
  // are written as null, so a case can tell a cleared field from an empty one, and the expected
  // strings show the keys in sorted order.
  json::Value s = json::Value::object();
  s["input"] = r.input.is_text() ? json::Value(r.input.text())
                                 : json::Value(json::Value::array_t(r.input.items().begin(), r.input.items().end()));
  s["instructions"] = r.instructions ? json::Value(*r.instructions) : json::Value();
  s["system"] = r.system ? json::Value(*r.system) : json::Value();
  s["metadata"] = r.metadata ? json::Value(*r.metadata) : json::Value();
  return json::to_string(s);
}

// Each test gets its own temporary directory, and the prompt files below are written again before
// every test.
class ApplyToRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spaces around the text show that applied instructions are trimmed.
    write_text(dir_.path() / "brief.json", R"({"instructions":" Be brief. "})");
    // Whitespace only, so it resolves to no instructions and the application fails.
    write_text(dir_.path() / "blank.json", R"({"instructions":"  \n"})");
    // Has both texts, for the case where an override drops one of them.
    write_text(dir_.path() / "both.json", R"({"instructions":"Tmpl","input_prefix":"Intro"})");
    write_text(dir_.path() / "prefix.json", R"({"input_prefix":"Intro"})");
    write_text(dir_.path() / "count.json", R"({"instructions":"Count {{n}}"})");
    // The keys are out of order here, and prompt_metadata ends up holding them sorted.
    write_text(dir_.path() / "meta.json", R"({"instructions":"M","metadata":{"b":2,"a":"x"}})");
    // Metadata that is not an object, which is stored with its quotes.
    write_text(dir_.path() / "strmeta.json", R"({"instructions":"M","metadata":"s"})");
    // The file's own id and version replace the asked ones in the request's metadata.
    write_text(dir_.path() / "own.json", R"({"instructions":"V","version":"7","id":"renamed"})");
    // Markdown, whose whole text becomes the instructions; the trailing newline is trimmed on
    // apply.
    write_text(dir_.path() / "greet.md", "Hello {{name}}!\n");
    // The version 2 file for greet, picked when that version is asked for.
    write_text(dir_.path() / "greet.2.md", "Hi v2 {{name}}");
    // Unparsable JSON, for the error path.
    write_text(dir_.path() / "broken.json", "{");
  }

  TempDir dir_;
};

TEST_F(ApplyToRequest, Table) {
  struct Case {
    std::string_view name;
    std::string_view request;  // the body after "model"
    std::string_view want;     // the summary() after success
  };
  // With a prompt, an absent input becomes an empty array. The template's instructions come before
  // the request's own, with a blank line between, and system moves into instructions only when the
  // request has none. An input prefix goes before text input. For items, in these cases the first
  // item takes the prefix when it is typed message and its role is not assistant: the prefix is
  // put onto its first input_text part, added as a new leading input_text part when there is none,
  // or replaces null content. Otherwise a new user message leads.
  const Case cases[] = {
      {"no prompt", R"("input":"hi","instructions":"own")",
       R"({"input":"hi","instructions":"own","metadata":null,"system":null})"},
      {"null prompt", R"("input":"hi","prompt":null)",
       R"({"input":"hi","instructions":null,"metadata":null,"system":null})"},
      {"string id", R"("input":"hi","prompt":"brief")",
       R"({"input":"hi","instructions":"Be brief.","metadata":{"prompt_id":"brief"},"system":null})"},
      {"template before own instructions", R"("prompt":"brief","instructions":" Mine ")",
       R"({"input":[],"instructions":"Be brief.\n\nMine","metadata":{"prompt_id":"brief"},"system":null})"},
      {"system is taken", R"("prompt":"brief","system":"Sys")",
       R"({"input":[],"instructions":"Be brief.\n\nSys","metadata":{"prompt_id":"brief"},"system":null})"},
      {"instructions win over system", R"("prompt":"brief","system":"Sys","instructions":"I")",
       R"({"input":[],"instructions":"Be brief.\n\nI","metadata":{"prompt_id":"brief"},"system":"Sys"})"},
      {"empty override drops the template's instructions",
       R"("input":"hi","instructions":"own","prompt":{"id":"both","instructions":""})",
       R"({"input":"Intro\n\nhi","instructions":"own","metadata":{"prompt_id":"both"},"system":null})"},
      {"variables and overrides", R"("prompt":{"id":"count","variables":{"n":3},"input_prefix":"n={{n}}"})",
       R"({"input":[{"content":"n=3","role":"user","type":"message"}],"instructions":"Count 3",)"
       R"("metadata":{"prompt_id":"count"},"system":null})"},
      {"trimmed text input", R"("input":"  hello  ","prompt":"prefix")",
       R"({"input":"Intro\n\nhello","instructions":null,"metadata":{"prompt_id":"prefix"},"system":null})"},
      {"empty text input", R"("input":"","prompt":"prefix")",
       R"({"input":"Intro","instructions":null,"metadata":{"prompt_id":"prefix"},"system":null})"},
      {"only an assistant message",
       R"("input":[{"type":"message","role":"assistant","content":"a"}],"prompt":"prefix")",
       R"({"input":[{"content":"Intro","role":"user","type":"message"},{"content":"a","role":"assistant",)"
       R"("type":"message"}],"instructions":null,"metadata":{"prompt_id":"prefix"},"system":null})"},
      {"user message without type", R"("input":[{"role":"user","content":"q"}],"prompt":"prefix")",
       R"({"input":[{"content":"Intro","role":"user","type":"message"},{"content":"q","role":"user"}],)"
       R"("instructions":null,"metadata":{"prompt_id":"prefix"},"system":null})"},
      {"image then input_text",
       R"("input":[{"type":"message","role":"user","content":[{"type":"input_image","image_url":"u"},)"
       R"({"type":"input_text","text":"q"}]}],"prompt":"prefix")",
       R"({"input":[{"content":[{"image_url":"u","type":"input_image"},{"text":"Intro\n\nq","type":"input_text"}],)"
       R"("role":"user","type":"message"}],"instructions":null,"metadata":{"prompt_id":"prefix"},"system":null})"},
      {"image only",
       R"("input":[{"type":"message","role":"user","content":[{"type":"input_image","image_url":"u"}]}],)"
       R"("prompt":"prefix")",
       R"({"input":[{"content":[{"text":"Intro","type":"input_text"},{"image_url":"u","type":"input_image"}],)"
       R"("role":"user","type":"message"}],"instructions":null,"metadata":{"prompt_id":"prefix"},"system":null})"},
      {"first text part without a string text",
       R"("input":[{"type":"message","content":[{"type":"text","text":1},{"type":"text","text":"t"}]}],)"
       R"("prompt":"prefix")",
       R"({"input":[{"content":[{"text":"Intro","type":"input_text"},{"text":1,"type":"text"},)"
       R"({"text":"t","type":"text"}],"type":"message"}],"instructions":null,"metadata":{"prompt_id":"prefix"},)"
       R"("system":null})"},
      {"second user message untouched, null content replaced",
       R"("input":[{"type":"message","role":7,"content":null},{"type":"message","role":"user","content":"q"}],)"
       R"("prompt":"prefix")",
       R"({"input":[{"content":"Intro","role":7,"type":"message"},{"content":"q","role":"user","type":"message"}],)"
       R"("instructions":null,"metadata":{"prompt_id":"prefix"},"system":null})"},
      {"asked version recorded for an unversioned file", R"("prompt":{"id":"brief","version":"3"})",
       R"({"input":[],"instructions":"Be brief.","metadata":{"prompt_id":"brief","prompt_version":"3"},)"
       R"("system":null})"},
      {"file's own id and version win", R"("prompt":{"id":"own","version":"3"})",
       R"({"input":[],"instructions":"V","metadata":{"prompt_id":"renamed","prompt_version":"7"},"system":null})"},
      {"versioned markdown", R"("prompt":{"id":"greet","version":"2","variables":{"name":"Ann"}})",
       R"({"input":[],"instructions":"Hi v2 Ann","metadata":{"prompt_id":"greet","prompt_version":"2"},)"
       R"("system":null})"},
      {"markdown, version falls back", R"("prompt":{"id":"greet","version":"9","variables":{"name":"Ann"}})",
       R"({"input":[],"instructions":"Hello Ann!","metadata":{"prompt_id":"greet","prompt_version":"9"},)"
       R"("system":null})"},
      {"metadata replaces same-named entries", R"("prompt":"meta","metadata":{"k":"v","prompt_id":"old"})",
       R"({"input":[],"instructions":"M","metadata":{"k":"v","prompt_id":"meta",)"
       R"("prompt_metadata":"{\"a\":\"x\",\"b\":2}"},"system":null})"},
      {"string metadata keeps its quotes", R"("prompt":"strmeta")",
       R"({"input":[],"instructions":"M","metadata":{"prompt_id":"strmeta","prompt_metadata":"\"s\""},)"
       R"("system":null})"},
      {"inline: version neither checked nor recorded",
       R"("prompt":{"version":"../x","instructions":"Inline {{v}}","variables":{"v":1}},"metadata":{"k":"v"})",
       R"({"input":[],"instructions":"Inline 1","metadata":{"k":"v"},"system":null})"},
      {"inline with a null id", R"("prompt":{"id":null,"input_prefix":"P"})",
       R"({"input":[{"content":"P","role":"user","type":"message"}],"instructions":null,"metadata":null,)"
       R"("system":null})"},
  };
  // One registry serves every case, and its files come from SetUp.
  PromptRegistry registry(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's body is spliced after a fixed model field to form a whole request.
    auto request = ResponsesRequest::decode(R"({"model":"m",)" + std::string(c.request) + "}");
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    auto applied = registry.apply_to_request(*request, kRenderLimit);
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    // The prompt field is consumed on success, just as it is on failure.
    EXPECT_FALSE(request->prompt.has_value());
    EXPECT_EQ(summary(*request), c.want);
  }
}

// A chain of variables, each naming the next twice: the text doubles with
// each one applied.
std::string doubling_chain(int links) {
  std::string vars;
  for (int i = 0; i < links; ++i) {
    // Quadrupled braces are fmt's escape for two literal braces, so i = 0 writes
    // "v00":"{{v01}}{{v01}}",. The two-digit names keep sorted key order equal to chain order for
    // up to 99 links.
    vars += fmt::format(R"("v{:02}":"{{{{v{:02}}}}}{{{{v{:02}}}}}",)", i, i + 1, i + 1);
  }
  // The last link, v<links>, is the plain "x", and the doubled closing braces end the variables
  // and outer objects. With 40 links the full expansion would be 2^40 bytes.
  return R"({"instructions":"{{v00}}","variables":{)" + vars + fmt::format(R"("v{:02}":"x"}}}})", links);
}

// `n` placeholders of one variable whose value is `size` bytes.
std::string repeated_placeholder(std::size_t n, std::size_t size, std::string_view prefix = "") {
  // With n = 300 and size = 4096 (the bound divided by 256), the instructions would render to
  // 1,228,800 bytes, past the 1,048,576 bound. The prefix is raw input_prefix text, so passing
  // "{{x}}" makes that text expand as well.
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "{{x}}";
  return R"({"instructions":")" + text + R"(","input_prefix":")" + std::string(prefix) +
         R"(","variables":{"x":")" + std::string(size, 'y') + R"("}})";
}

// The bound is inclusive: 6 bytes fit a limit of 6 but not a limit of 5, and a text with nothing
// to replace still fails when it is already too long. In the chain at 11, the first variable
// leaves 10 bytes and the second leaves 12.
TEST(RenderVariables, StopsAtTheBound) {
  struct Case {
    std::string_view text;
    std::string_view variables;
    std::size_t limit;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"{{n}}{{n}}", R"({"n":"abc"})", 6, "abcabc"},
      {"{{n}}{{n}}", R"({"n":"abc"})", 5, std::nullopt},
      // A later variable crosses the bound that the earlier one kept.
      {"{{a}}", R"({"a":"{{b}}{{b}}","b":"uvwxyz"})", 12, "uvwxyzuvwxyz"},
      {"{{a}}", R"({"a":"{{b}}{{b}}","b":"uvwxyz"})", 11, std::nullopt},
      {"long text", R"({})", 3, std::nullopt},
      {"{{n}}", R"({"n":""})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " " << c.variables << " " << c.limit);
    EXPECT_EQ(render_variables_within(c.text, testing::json_of(c.variables), c.limit), c.want);
  }
}

TEST_F(ApplyToRequest, FailuresLeaveTheRequestWithoutItsPromptOnly) {
  // The expected message for every oversize case, naming the bound in bytes.
  const std::string too_large = fmt::format("Rendered prompt exceeds {} bytes", kRenderLimit);
  struct Case {
    std::string prompt;
    unsigned status;
    std::string_view message;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  // A prompt that is neither a string nor an object fails with 400, as do a malformed id or
  // version, mistyped fields, an unparsable file, and a prompt whose instructions and input_prefix
  // both end up blank. An unknown id gives 404. A bad version is refused even for greet, whose
  // markdown fallback could otherwise serve it.
  const Case cases[] = {
      {"5", 400, "prompt must be a string id or an object"},
      {"true", 400, "prompt must be a string id or an object"},
      {R"(["brief"])", 400, "prompt must be a string id or an object"},
      {R"("")", 400, "Invalid prompt id: "},
      {R"({"id":"brief","version":""})", 400, "Invalid prompt version: "},
      {R"({"id":"a/b"})", 400, "Invalid prompt id: a/b"},
      {R"({"id":5})", 400, "Invalid prompt object: invalid type: integer `5`, expected a string"},
      {R"({"id":"brief","variables":null})", 400, "Invalid prompt object: invalid type: null, expected a map"},
      {R"({"id":"brief","variables":[1]})", 400, "Invalid prompt object: invalid type: sequence, expected a map"},
      {R"("missing")", 404, "No prompt found with id missing"},
      {R"({"id":"greet","version":"a b"})", 400, "Invalid prompt version: a b"},
      {R"("broken")", 400, "Prompt broken JSON is invalid: EOF while parsing ", true},
      {R"("blank")", 400, "prompt must resolve to instructions or input_prefix"},
      {R"({"id":"count","instructions":" "})", 400, "prompt must resolve to instructions or input_prefix"},
      {R"({"variables":{"a":1}})", 400, "prompt must resolve to instructions or input_prefix"},
      {"{}", 400, "prompt must resolve to instructions or input_prefix"},
      // The rendered texts are bounded, whatever the variables expand to.
      {doubling_chain(40), 400, too_large},
      {repeated_placeholder(300, kRenderLimit / 256), 400, too_large},
      // One byte past the bound, and the two texts share it.
      {repeated_placeholder(1, kRenderLimit + 1), 400, too_large},
      {repeated_placeholder(1, kRenderLimit - 1, "{{x}}"), 400, too_large},
  };
  PromptRegistry registry(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt.substr(0, 80));
    // Input, system and metadata are all set, so any partial rewrite before the failure would show
    // in the summary.
    auto request = ResponsesRequest::decode(R"({"model":"m","input":"hi","system":"S","metadata":{"k":"v"},)"
                                            R"("prompt":)" + std::string(c.prompt) + "}");
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    const std::string before = summary(*request);
    auto applied = registry.apply_to_request(*request, kRenderLimit);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().status, c.status);
    EXPECT_EQ(applied.error().param, "prompt");
    if (c.prefix) {
      EXPECT_TRUE(applied.error().message.starts_with(c.message)) << applied.error().message;
    } else {
      EXPECT_EQ(applied.error().message, c.message);
    }
    EXPECT_FALSE(request->prompt.has_value());
    // A failed application leaves every field that summary() covers as it was.
    EXPECT_EQ(summary(*request), before);
  }
}

}  // namespace
}  // namespace morlith::prompts
