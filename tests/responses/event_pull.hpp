// File: responses/event_pull.hpp
//
// pull_all(): the events of an event source pulled to its end (or `limit`)
// on an io_context of its own, each with its name and decoded data, for
// tests of the stream runners.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "http/response.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace morlith::responses {

namespace asio = boost::asio;

struct Event {
  std::string name;
  json::Value data;
};

inline std::vector<Event> pull_all(const http::EventSourcePtr& source, std::size_t limit = 1000) {
  asio::io_context io;
  std::vector<Event> events;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (events.size() < limit) {
          auto chunk = co_await source->next();
          if (!chunk) co_return;
          // One or more "event: <name>\ndata: <json>\n\n" (the data holds no
          // line break).
          for (std::size_t at = 0; at < chunk->size();) {
            const auto nl = chunk->find('\n', at);
            const auto end = chunk->find("\n\n", nl);
            Event e{chunk->substr(at + 7, nl - at - 7), *json::parse(chunk->substr(nl + 7, end - nl - 7))};
            events.push_back(std::move(e));
            at = end + 2;
          }
        }
      },
      asio::use_future);
  io.run();
  fut.get();
  return events;
}

inline std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

}  // namespace morlith::responses
