/*
 * Adapts a prepared list of framed chunks into an EventSource whose next() walks a cursor through
 * the vector and never waits.
 */
#include "http/event_list.hpp"

#include <cstddef>
#include <utility>

namespace morlith::http {
namespace {

class EventList final : public EventSource {
 public:
  explicit EventList(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

  // EventSource
  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (next_ >= chunks_.size()) co_return std::nullopt;
    // The chunk is moved out, which leaves its slot empty, and the cursor moves past it, so no
    // chunk is yielded twice.
    co_return std::move(chunks_[next_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

}  // namespace

EventSourcePtr event_list(std::vector<std::string> chunks) {
  return std::make_shared<EventList>(std::move(chunks));
}

}  // namespace morlith::http
