// File: jobs/live_streams.hpp
//
// LiveStreams: the response ids that a live stream is answering right now.
// A stream whose response is stored holds a registration for its whole
// life, so that others can tell a response still being answered from one
// that nothing answers any more (a streamed GET that follows it, a request
// that continues it). The background jobs are known to BackgroundJobs
// (jobs/background_jobs.hpp).
//
// Example:
//   auto streams = std::make_shared<LiveStreams>();
//   {
//     LiveStreams::Registration running(streams, "resp_1");
//     streams->contains("resp_1");  // true
//   }
//   streams->contains("resp_1");    // false
//
// Thread safety: every member may be called from any thread; a
// registration belongs to one owner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/sharded_map.hpp"

namespace morlith {

class LiveStreams {
 public:
  // Registration: `response_id` counts as answered by a live stream from
  // its construction until its destruction. An empty registration (made
  // without a registry) holds nothing.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<LiveStreams> streams, std::string response_id);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    std::shared_ptr<LiveStreams> streams_;
    std::string response_id_;
  };

  // contains(): whether a registration for `response_id` is held.
  [[nodiscard]] bool contains(const std::string& response_id) const { return running_.contains(response_id); }
  [[nodiscard]] std::size_t size() const { return running_.size(); }

 private:
  // Registrations held per id (one, unless an id were answered twice).
  ShardedMap<std::string, std::size_t> running_;
};

}  // namespace morlith
