/*
 * Maps each Responses tool onto the Chat Completions function shape. convert_tool() dispatches on
 * "type" to one converter per kind, and builds fixed schemas for the bridge functions (shell
 * command, computer action, MCP call). A namespace runs each inner tool back through
 * convert_tool() and renames it. convert_request_tools() drops search tools and splices the
 * namespace arrays into one list. chat_tools() does the same, but turns each result into a
 * ChatTool's text, writes plain function tools straight from the request tree, tags namespace and
 * client tool search tools with how they were offered, and keeps only the first tool of each name.
 * add_new_tools() applies that first-name-wins rule when extending an existing list.
 */
#include "translate/tools.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "json/access.hpp"
#include "json/writer.hpp"
#include "translate/log.hpp"

namespace morlith::translate {
namespace {

using json::Value;

// A missing or non-string "type" reads as "", which falls through to the generic rule in
// convert_tool().
std::string type_string(const Value& tool) { return json::string_member_or(tool, "type", ""); }

// Copies each listed member of `from` that is present, whatever its value.
void copy_present(const Value& from, Value& to, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = from.find(key);
    // The value is copied whatever its JSON type, null included, while absent keys stay absent.
    if (it != from.end()) to[key] = *it;
  }
}

Value function_tool(Value inner) {
  Value out = Value::object();
  out["type"] = "function";
  out["function"] = std::move(inner);
  return out;
}

Value named_function(std::string name, std::string description, Value parameters) {
  Value inner = Value::object();
  inner["name"] = std::move(name);
  inner["description"] = std::move(description);
  inner["parameters"] = std::move(parameters);
  return function_tool(std::move(inner));
}

// A null description leaves the key out; computer_action_schema() uses this for its bare
// properties.
Value property(const char* type, const char* description = nullptr) {
  Value p = Value::object();
  p["type"] = type;
  if (description != nullptr) p["description"] = description;
  return p;
}

Value string_items() {
  Value items = Value::object();
  items["type"] = "string";
  return items;
}

// Parameters of a shell command, offered for a custom "apply_patch" tool.
Value shell_command_schema() {
  Value props = Value::object();
  props["cmd"] = property("string", "Shell command to execute.");
  props["workdir"] =
      property("string", "Optional working directory to run the command in; defaults to the turn cwd.");
  props["shell"] = property("string", "Shell binary to launch. Defaults to the user's default shell.");
  props["tty"] =
      property("boolean", "Whether to allocate a TTY for the command. Defaults to false (plain pipes).");
  props["sandbox_permissions"] =
      property("string", "Sandbox permissions. Defaults to \"use_default\".");
  props["max_output_tokens"] = property("number", "Maximum number of tokens to return.");
  props["justification"] = property(
      "string",
      "Justification for running outside sandbox (only when sandbox_permissions is require_escalated).");
  props["login"] =
      property("boolean", "Whether to run the shell with -l/-i semantics. Defaults to true.");
  props["yield_time_ms"] = property("number", "How long to wait (ms) for output before yielding.");
  props["prefix_rule"] = property("array", "Prefix command pattern for future sandbox escalation.");
  // An array property needs an "items" schema, so the string item type is added after property()
  // builds the base.
  props["prefix_rule"]["items"] = string_items();

  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Only "cmd" is required; the model may omit every other shell option.
  schema["required"] = Value::array({"cmd"});
  return schema;
}

// Parameters of one computer action, offered as `local_computer`.
Value computer_action_schema() {
  Value props = Value::object();
  props["type"] = property("string", "Computer action type.");
  props["type"]["enum"] = Value::array(
      {"screenshot", "click", "double_click", "scroll", "keypress", "type", "wait", "open_url"});
  // Coordinates and scroll offsets are plain numbers without descriptions.
  for (const char* name : {"x", "y", "scroll_x", "scroll_y"}) props[name] = property("number");
  for (const char* name : {"button", "text", "url", "display", "environment"}) {
    props[name] = property("string");
  }
  props["keys"] = property("array");
  props["keys"]["items"] = string_items();

  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Value::array({"type"});
  return schema;
}

// Parameters of one MCP tool call, offered as `local_mcp_call`.
Value mcp_call_schema() {
  Value props = Value::object();
  props["server_label"] = property("string", "MCP server label or URL.");
  props["tool"] = property("string", "MCP tool name to call.");
  props["arguments"] = property("object", "JSON arguments for the MCP tool.");

  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // "server_label" is not required; only the tool name and its arguments must be given.
  schema["required"] = Value::array({"tool", "arguments"});
  return schema;
}

Value convert_function(const Value& tool) {
  Value inner = Value::object();
  // "strict" is copied for plain functions only; convert_generic() copies just the other three
  // keys.
  copy_present(tool, inner, {"name", "description", "parameters", "strict"});
  return function_tool(std::move(inner));
}

// convert_function()'s result, written as text from `tool` itself.
ChatTool function_text(const Value& tool) {
  ChatTool out;
  // The writer appends to out.text, so the text is built in place without first building a Value
  // tree.
  json::Writer w(out.text);
  w.begin_object();
  w.key("function");
  w.begin_object();
  // Keys are written in sorted order, and "function" before "type", so that the text equals
  // convert_function()'s tree written with sorted keys.
  for (const char* key : {"description", "name", "parameters", "strict"}) {  // the tree's order
    auto it = tool.find(key);
    if (it == tool.end()) continue;
    w.key(key);
    w.value(*it);
    // *key == 'n' matches only "name" among the listed keys. A non-string name is still written,
    // but out.name stays unset, so the tool passes every duplicate-name check.
    if (*key == 'n' && it->is_string()) out.name = it->get<std::string>();
  }
  w.end_object();
  w.key("type");
  w.string("function");
  w.end_object();
  return out;
}

Value convert_custom(const Value& tool) {
  // A missing or non-string name becomes "custom_tool".
  std::string name = json::string_member_or(tool, "name", "custom_tool");
  std::string description = json::string_member_or(tool, "description", "");
  Value parameters;
  // apply_patch is offered as a shell command instead of a free-text input, though its description
  // remains the tool's own.
  if (name == "apply_patch") {
    parameters = shell_command_schema();
  } else {
    Value props = Value::object();
    props["input"] = property("string");
    // For example, a tool named "grep" gets an input described as "Input for grep"; this schema
    // has no "required" list.
    props["input"]["description"] = fmt::format("Input for {}", name);
    parameters = Value::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(props);
  }
  return named_function(std::move(name), std::move(description), std::move(parameters));
}

Value convert_local_shell(const Value& tool) {
  // Runs for every conversion, including a local shell nested in a namespace, because
  // namespace_members() goes through convert_tool().
  detail::log().info("🐚 local_shell tool converted");
  Value parameters;
  if (auto it = tool.find("parameters"); it != tool.end()) {
    // The tool's parameters are copied whatever their JSON type; without them the function takes a
    // bare object schema.
    parameters = *it;
  } else {
    parameters = Value::object();
    parameters["type"] = "object";
  }
  return named_function(json::string_member_or(tool, "name", "local_shell"),
                        json::string_member_or(tool, "description", ""), std::move(parameters));
}

// A display size: a non-negative integer written without fraction or
// exponent, else `fallback`.
std::uint64_t display_size(const Value& tool, const char* key, std::uint64_t fallback) {
  auto it = tool.find(key);
  if (it == tool.end()) return fallback;
  // The unsigned check comes first, because an unsigned number may exceed the int64 range. A
  // negative integer, a float or a string falls back to the default.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return fallback;
}

Value convert_computer(const Value& tool) {
  // Each dimension falls back on its own: a tool with only "display_width": 1280 gets "1280x768"
  // in the description.
  const std::uint64_t width = display_size(tool, "display_width", 1024);
  const std::uint64_t height = display_size(tool, "display_height", 768);
  return named_function(
      std::string(kLocalComputerFunction),
      fmt::format("Bridge for Responses computer_use. Request one local browser/computer action for a "
                  "{}x{} display and wait for a computer_call_output screenshot before continuing.",
                  width, height),
      computer_action_schema());
}

// The server only shows up in the description. Every MCP tool converts to the same function name,
// so chat_tools() keeps only the first MCP tool of a request.
Value convert_mcp(const Value& tool) {
  // A "server_label" of the wrong type still hides "server_url".
  std::string server = tool.contains("server_label") ? json::string_member_or(tool, "server_label", "remote_mcp")
                                                     : json::string_member_or(tool, "server_url", "remote_mcp");
  return named_function(
      std::string(kLocalMcpFunction),
      fmt::format("Bridge for Responses remote MCP tool calls against {}. Return a tool name and JSON "
                  "arguments for the local MCP executor.",
                  server),
      mcp_call_schema());
}

// The namespace's name, as the namespace rule reads it.
std::string namespace_name(const Value& tool) { return json::string_member_or(tool, "name", "namespace"); }

// The tools of a namespace that convert to a named function, each renamed
// "<prefix>__<name>", with the name it had inside the namespace.
std::vector<std::pair<Value, std::string>> namespace_members(const Value& tool) {
  const std::string name = namespace_name(tool);
  std::vector<std::pair<Value, std::string>> out;
  // A missing or non-array "tools" yields no members, and the callers then fall back to
  // namespace_fallback().
  if (auto tools = tool.find("tools"); tools != tool.end() && tools->is_array()) {
    for (const Value& inner : *tools) {
      // A nested namespace converts to an array and is skipped by the object check below, as is
      // any non-object inner value.
      Value converted = convert_tool(inner);
      if (!converted.is_object()) continue;
      auto fn = converted.find("function");
      if (fn == converted.end() || !fn->is_object()) continue;
      auto fn_name = fn->find("name");
      if (fn_name == fn->end() || !fn_name->is_string()) continue;
      std::string own = fn_name->get<std::string>();
      *fn_name = namespaced_name(name, own);
      out.emplace_back(std::move(converted), std::move(own));
    }
  }
  return out;
}

// A namespace with no named function: one function named after it.
Value namespace_fallback(const Value& tool) {
  Value inner = Value::object();
  // Without a "name" the function is called "namespace", and it carries no "parameters" member.
  inner["name"] = namespace_name(tool);
  inner["description"] = json::string_member_or(tool, "description", "");
  return function_tool(std::move(inner));
}

Value convert_namespace(const Value& tool) {
  Value out = Value::array();
  for (auto& [converted, own] : namespace_members(tool)) out.push_back(std::move(converted));
  // So every namespace contributes at least one function.
  if (out.empty()) out.push_back(namespace_fallback(tool));
  return out;
}

Value convert_generic(const Value& tool, const std::string& type) {
  Value inner = Value::object();
  copy_present(tool, inner, {"name", "description", "parameters"});
  // For example, {"type":"tool_search"} with no name becomes function "tool_search" described as
  // "Zorov tool: tool_search"; with type "" the name is "" too.
  if (!inner.contains("name")) inner["name"] = type;
  if (!inner.contains("description")) inner["description"] = fmt::format("Zorov tool: {}", type);
  return function_tool(std::move(inner));
}

bool is_search_tool(const std::string& type) {
  return type == "web_search" || type == "file_search" || type == "web_search_preview" ||
         type == "file_search_preview";
}

}  // namespace

std::string namespaced_name(std::string_view namespace_name, std::string_view name) {
  std::string_view prefix = namespace_name;
  // Only one trailing "__" is removed: "a____" keeps "a__" and gives "a____x" for name "x".
  if (prefix.ends_with("__")) prefix.remove_suffix(2);
  return fmt::format("{}__{}", prefix, name);
}

bool is_client_tool_search(const json::Value& tool) {
  // A non-string "execution" reads as "" and counts as the hosted tool search.
  return type_string(tool) == "tool_search" && json::string_member_or(tool, "execution", "") == "client";
}

json::Value convert_tool(const json::Value& tool) {
  // Values that are not objects (null, strings, arrays) come back unchanged.
  if (!tool.is_object()) return tool;
  const std::string type = type_string(tool);
  // This is checked before dispatching on the type, so a pre-converted tool of any type, even
  // "namespace", passes through untouched.
  if (tool.contains("function")) return tool;

  if (type == "function") return convert_function(tool);
  if (type == "custom") return convert_custom(tool);
  if (type == "local_shell") return convert_local_shell(tool);
  if (type == "computer_use" || type == "computer_use_preview") return convert_computer(tool);
  if (type == "mcp" || type == "remote_mcp") return convert_mcp(tool);
  if (type == "namespace") return convert_namespace(tool);
  return convert_generic(tool, type);
}

std::vector<json::Value> convert_request_tools(const std::vector<json::Value>& tools) {
  std::vector<json::Value> out;
  out.reserve(tools.size());
  for (const json::Value& tool : tools) {
    // Search tools are dropped before conversion, since convert_tool() alone would turn them into
    // generic functions.
    if (tool.is_object() && is_search_tool(type_string(tool))) continue;
    json::Value converted = convert_tool(tool);
    if (converted.is_array()) {
      for (json::Value& element : converted) out.push_back(std::move(element));
    } else {
      out.push_back(std::move(converted));
    }
  }
  return out;
}

std::vector<ChatTool> chat_tools(const std::vector<json::Value>& tools) {
  std::vector<ChatTool> out;
  out.reserve(tools.size());
  std::unordered_set<std::string> names;
  // insert() fails for a repeated name, so only the first tool of each name survives; tools
  // without a name are always kept.
  auto keep = [&](ChatTool tool) {
    if (tool.name && !names.insert(*tool.name).second) return;
    out.push_back(std::move(tool));
  };
  using Offered = ChatTool::Offered;
  for (const json::Value& tool : tools) {
    const std::string type = tool.is_object() ? type_string(tool) : std::string();
    if (tool.is_object() && is_search_tool(type)) continue;
    // The special paths apply only to unconverted objects; pre-converted tools and non-objects go
    // through the common path below.
    if (tool.is_object() && !tool.contains("function")) {
      if (type == "function") {
        keep(function_text(tool));
        continue;
      }
      // The tools the namespace rule renames, each with the names it was
      // offered under.
      if (type == "namespace") {
        auto members = namespace_members(tool);
        // The fallback function is kept without an offered tag.
        if (members.empty()) keep(ChatTool::of(namespace_fallback(tool)));
        for (auto& [converted, own] : members) {
          ChatTool chat = ChatTool::of(converted);
          // Records the namespace's name and the member's name inside it next to the renamed
          // function.
          chat.offered = Offered{Offered::Kind::kInNamespace, namespace_name(tool), std::move(own)};
          keep(std::move(chat));
        }
        continue;
      }
      if (is_client_tool_search(tool)) {
        // A client tool search takes convert_tool()'s generic rule: a function named "tool_search"
        // unless the tool carries its own "name".
        ChatTool chat = ChatTool::of(convert_tool(tool));
        chat.offered = Offered{Offered::Kind::kClientToolSearch, {}, {}};
        keep(std::move(chat));
        continue;
      }
    }
    json::Value converted = convert_tool(tool);
    if (converted.is_array()) {
      // Namespaces were handled above, so an array here can only be an array input copied through
      // by convert_tool(); its elements are filtered one by one.
      for (const json::Value& element : converted) keep(ChatTool::of(element));
    } else {
      keep(ChatTool::of(converted));
    }
  }
  return out;
}

void add_new_tools(std::vector<ChatTool>& tools, std::vector<ChatTool> more) {
  for (ChatTool& tool : more) {
    // The scan also sees tools appended earlier in this loop, so duplicates within `more` are
    // dropped as well; a tool in `tools` without a name never matches.
    const bool known = tool.name && std::any_of(tools.begin(), tools.end(),
                                                [&](const ChatTool& t) { return t.name == tool.name; });
    if (!known) tools.push_back(std::move(tool));
  }
}

}  // namespace morlith::translate
