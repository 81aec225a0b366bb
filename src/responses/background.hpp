// File: responses/background.hpp
//
// The background run of a create-response request: a job spawned on its own
// strand that marks the stored response "in_progress", runs the blocking
// path (which stores the final, failed or incomplete object itself) and
// then leaves the background-job table. Its handle waits in that table so
// that the cancel endpoint can abort it: the job then stops at its next
// wait and stores nothing further.
//
// Example:
//   spawn_background_job(co_await asio::this_coro::executor, services, std::move(ctx));
//
// Thread safety: spawn from any thread; the job owns its context.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "responses/context.hpp"
#include "responses/services.hpp"

namespace morlith::responses {

// spawn_background_job()
//
// Starts the job on a new strand of the execution context of `executor`
// and inserts its handle into the services' background jobs under the
// response id. Returns at
// once. A job aborted before it starts, or whose stored response is already
// "cancelled", does nothing. An aborted job never leaves its response
// "queued" or "in_progress": it settles it as "cancelled", or, when the
// server's stop aborted it (BackgroundJobs::stop_all()), as
// Ending::shut_down() (responses/ending.hpp). An unexpected failure inside
// the job is logged and settles a response still queued or in progress as
// failed ("server_error", "the background run failed"). Every save of the
// job (and of the blocking path it runs) only replaces a response that is
// still stored: a response deleted while its job runs stays deleted.
void spawn_background_job(const boost::asio::any_io_executor& executor, std::shared_ptr<const Services> services,
                          Context ctx);

}  // namespace morlith::responses
