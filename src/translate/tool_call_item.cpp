/*
 * Maps upstream tool calls to Responses output items, and call items that a client sends back to
 * Chat Completions tool calls. tool_call_item() dispatches on the function name. The two local
 * functions get their own builders, the client tool search's function (as OfferedCalls records it)
 * gets a "tool_search_call", and any other name gets a "function_call", restored to its namespace
 * when OfferedCalls knows the flat name. OfferedCalls::of() reads only the chat tools it is given,
 * so both the reply mapping and flat_name() depend on that one list. chat_tool_call() undoes the
 * mapping, so an "mcp_tool_call" built here parses back into the same arguments object.
 */
#include "translate/tool_call_item.hpp"

#include <initializer_list>
#include <utility>

#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "translate/tools.hpp"

namespace morlith::translate {
namespace {

constexpr std::string_view kDefaultServerLabel = "remote_mcp";
constexpr std::string_view kUnknownTool = "unknown";

// A missing arguments text is read as "{}", so a call without arguments gets label "remote_mcp",
// tool "unknown" and arguments "{}". With kFallBack, text that is not JSON takes the same path
// through an empty object.
ResponsesOutputItem mcp_call_item(std::string call_id, const std::optional<std::string>& arguments,
                                  ToolCallMapping::UnparsableMcp unparsable) {
  ResponsesOutputItem item;
  item.type = "mcp_tool_call";
  item.id = call_item_id(call_id, kLocalMcpFunction);
  item.call_id = std::move(call_id);
  item.status = "completed";
  const std::string text = arguments.value_or("{}");
  auto parsed = json::parse(text);
  if (!parsed && unparsable == ToolCallMapping::UnparsableMcp::kPassOn) {
    item.name = std::string(kLocalMcpFunction);
    item.arguments = text;
    return item;
  }
  const json::Value v = parsed ? std::move(*parsed) : json::Value::object();
  // For the label and the name, the first of the keys that the arguments
  // have decides: its text, or the fallback when it is not a string.
  item.server_label =
      json::string_or(json::first_member(v, {"server_label", "server_url", "server"}), kDefaultServerLabel);
  // Example: arguments {"server":"s1","name":"echo","arguments":{"x":1}} give server label "s1",
  // name "echo" and arguments text {"x":1}.
  item.name = json::string_or(json::first_member(v, {"tool", "name"}), kUnknownTool);
  const json::Value* inner = json::member(v, "arguments");
  item.arguments = inner != nullptr ? json::to_string(*inner) : std::string("{}");
  return item;
}

ResponsesOutputItem computer_call_item(std::string call_id, const std::optional<std::string>& arguments) {
  ResponsesOutputItem item;
  item.type = "computer_call";
  item.id = call_item_id(call_id, kLocalComputerFunction);
  item.call_id = std::move(call_id);
  if (arguments) {
    // Text that does not parse leaves the action unset, which the check below turns into
    // {"type":"unknown"}. Any JSON that parses, object or not, is kept as the action.
    if (auto parsed = json::parse(*arguments)) item.action = std::move(*parsed);
  }
  // A call that names no action (none, or "{}", which a call without
  // arguments is given) asks for an unknown one.
  const bool named = item.action && !(item.action->is_object() && item.action->empty());
  if (!named) item.action = json::Value{{"type", "unknown"}};
  item.status = "completed";
  return item;
}

// The client-side tool search's call: its arguments as the JSON they hold
// (their text, as a string, when they are not JSON).
ResponsesOutputItem tool_search_item(std::string call_id, const std::optional<std::string>& arguments) {
  ResponsesOutputItem item;
  item.type = "tool_search_call";
  // Unlike the other items, this id is not made by call_item_id(): call "c1" gives "tsc_c1".
  item.id = "tsc_" + call_id;
  item.call_id = std::move(call_id);
  item.execution = "client";
  const std::string text = arguments.value_or("{}");
  auto parsed = json::parse(text);
  // Example: arguments "abc" give the JSON string "abc", and {"q":"x"} gives that object.
  item.search_arguments = parsed ? std::move(*parsed) : json::Value(text);
  item.status = "completed";
  return item;
}

}  // namespace

OfferedCalls OfferedCalls::of(const std::vector<ChatTool>& tools) {
  OfferedCalls out;
  for (const ChatTool& tool : tools) {
    // Tools with no offered form or no name are skipped, so plain functions never enter either
    // lookup.
    if (!tool.offered || !tool.name) continue;
    if (tool.offered->kind == ChatTool::Offered::Kind::kClientToolSearch) {
      // Only the first client tool search counts; a later one's function maps as an ordinary
      // function call.
      if (!out.tool_search_) out.tool_search_ = *tool.name;
    } else {
      // Every other offered kind is recorded as a namespace's tool, keyed by its flat name;
      // emplace keeps the first entry when two tools share a flat name.
      out.namespaced_.emplace(*tool.name, Namespaced{tool.offered->namespace_name, tool.offered->name});
    }
  }
  return out;
}

const OfferedCalls::Namespaced* OfferedCalls::namespaced(std::string_view function) const {
  const auto found = namespaced_.find(function);
  return found != namespaced_.end() ? &found->second : nullptr;
}

const std::string* OfferedCalls::flat_name(std::string_view dotted) const {
  // A linear scan in flat-name order. The length test makes the prefix, the dot and the suffix
  // tile the whole string. Example: "mcp__everything.echo" is 20 bytes (namespace 15, dot 1, name
  // 4), so it matches {"mcp__everything","echo"}.
  for (const auto& [flat, in] : namespaced_) {
    if (dotted.size() == in.namespace_name.size() + 1 + in.name.size() && dotted.starts_with(in.namespace_name) &&
        dotted[in.namespace_name.size()] == '.' && dotted.ends_with(in.name)) {
      return &flat;
    }
  }
  return nullptr;
}

std::string call_item_id(std::string_view call_id, std::string_view name) {
  // Example: call "c1" gives "cc_c1" for local_computer, "mcp_c1" for local_mcp_call and "fc_c1"
  // for any other name.
  const std::string_view prefix = name == kLocalMcpFunction        ? "mcp_"
                                  : name == kLocalComputerFunction ? "cc_"
                                                                   : "fc_";
  std::string id(prefix);
  id += call_id;
  return id;
}

std::string_view call_item_type(std::string_view name) {
  return name == kLocalMcpFunction        ? "mcp_tool_call"
         : name == kLocalComputerFunction ? "computer_call"
                                          : "function_call";
}

bool is_call_item_type(std::string_view type) noexcept {
  return type == "function_call" || type == "mcp_tool_call" || type == "computer_call" || type == "tool_search_call";
}

std::optional<json::Value> chat_tool_call(const json::Value& item) {
  const std::string* type = json::string_member(item, "type");
  // An item without a string "type", or of a non-call type, gives nothing, so any input item may
  // be passed in.
  if (type == nullptr || !is_call_item_type(*type)) return std::nullopt;
  std::string name;
  std::string arguments;
  if (*type == "function_call") {
    name = json::string_member_or(item, "name", "");
    if (const std::string* space = json::string_member(item, "namespace")) name = namespaced_name(*space, name);
    arguments = json::string_member_or(item, "arguments", "{}");
  } else if (*type == "tool_search_call") {
    // A tool search call with any other "execution", or none, gives nothing, like a non-call item.
    if (json::string_member_or(item, "execution", "") != "client") return std::nullopt;
    name = std::string(kToolSearchFunction);
    const json::Value* given = json::member(item, "arguments");
    // Unlike the other kinds, a string here is taken as arguments text that is already serialized;
    // any other JSON kind is serialized.
    arguments = given == nullptr ? std::string("{}") : given->is_string() ? given->get<std::string>() : json::to_string(*given);
  } else if (*type == "computer_call") {
    name = std::string(kLocalComputerFunction);
    const json::Value* action = json::member(item, "action");
    arguments = action != nullptr ? json::to_string(*action) : std::string("{}");
  } else {
    name = std::string(kLocalMcpFunction);
    const std::string* label = json::string_member(item, "server_label");
    const std::string* tool = json::string_member(item, "name");
    const std::string* given = json::string_member(item, "arguments");
    // This is the item that mcp_call_item() builds under kPassOn from unparsable arguments: name
    // "local_mcp_call" and no server label.
    if (label == nullptr && tool != nullptr && *tool == kLocalMcpFunction) {
      // Passed on unread by the blocking reply: the arguments are the model's own text.
      arguments = given != nullptr ? *given : std::string("{}");
    } else {
      // Otherwise the object that mcp_call_item() read is rebuilt. Item
      // {"server_label":"s","name":"echo","arguments":"{\"x\":1}"} gives arguments text holding
      // arguments {"x":1}, server_label "s" and tool "echo". Arguments that are not JSON stay a
      // string.
      json::Value v = json::Value::object();
      if (given == nullptr) {
        v["arguments"] = json::Value::object();
      } else if (auto parsed = json::parse(*given)) {
        v["arguments"] = std::move(*parsed);
      } else {
        v["arguments"] = *given;
      }
      if (label != nullptr) v["server_label"] = *label;
      if (tool != nullptr) v["tool"] = *tool;
      arguments = json::to_string(v);
    }
  }
  // Built member by member: an initializer list would copy every string once more.
  json::Value function = json::Value::object();
  function["arguments"] = std::move(arguments);
  function["name"] = std::move(name);
  json::Value call = json::Value::object();
  call["function"] = std::move(function);
  call["id"] = json::string_member_or(item, "call_id", "");
  call["type"] = "function";
  return call;
}

ResponsesOutputItem tool_call_item(std::string call_id, std::string_view name, std::optional<std::string> arguments,
                                   const ToolCallMapping& mapping, const OfferedCalls& offered) {
  // The local function names are checked before the offered tool search and namespaces, so they
  // keep their item types whatever the request offered.
  if (name == kLocalMcpFunction) return mcp_call_item(std::move(call_id), arguments, mapping.unparsable_mcp);
  if (name == kLocalComputerFunction) return computer_call_item(std::move(call_id), arguments);
  if (offered.client_tool_search(name)) return tool_search_item(std::move(call_id), arguments);
  ResponsesOutputItem item;
  item.type = std::string(call_item_type(name));
  item.id = call_item_id(call_id, name);
  item.call_id = std::move(call_id);
  // By here the name is neither local function, so the type is "function_call" and the id is
  // "fc_"-prefixed. A namespace's tool gets back its own name and namespace in place of the flat
  // name.
  if (const OfferedCalls::Namespaced* in = offered.namespaced(name)) {
    item.name = in->name;
    item.namespace_name = in->namespace_name;
  } else {
    // The apply_patch rename applies only to names that are not a namespace's tool.
    item.name = mapping.rename_apply_patch && name == "apply_patch" ? std::string("exec_command") : std::string(name);
  }
  // The API requires the member: a call without arguments has "{}".
  item.arguments = std::move(arguments).value_or("{}");
  item.status = "completed";
  return item;
}

}  // namespace morlith::translate
