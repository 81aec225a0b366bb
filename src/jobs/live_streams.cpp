/*
 * Counts live registrations per response id. Constructing one adds one to its id's count;
 * destroying it subtracts one, and the lambda reports true when the count reaches zero.
 */
#include "jobs/live_streams.hpp"

#include <utility>

namespace morlith {

LiveStreams::Registration::Registration(std::shared_ptr<LiveStreams> streams, std::string response_id)
    : streams_(std::move(streams)), response_id_(std::move(response_id)) {
  if (streams_) streams_->running_.upsert(response_id_, 0, [](std::size_t& held) { ++held; });
}

LiveStreams::Registration::~Registration() {
  if (streams_) streams_->running_.update_or_erase(response_id_, [](std::size_t& held) { return --held == 0; });
}

}  // namespace morlith
