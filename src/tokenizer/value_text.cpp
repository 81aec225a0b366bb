#include "tokenizer/value_text.hpp"

namespace morlith {

void collect_value_text(const json::Value& value, std::vector<std::string>& out) {
  // Values still to visit, the next one last; a loop rather than recursion
  // so deep values cannot exhaust the stack.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      out.push_back(v->get<std::string>());
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    } else if (v->is_object()) {
      if (const auto text = v->find("text"); text != v->end() && text->is_string()) {
        out.push_back(text->get<std::string>());
      }
      if (const auto content = v->find("content"); content != v->end()) pending.push_back(&*content);
    }
  }
}

}  // namespace morlith
