#include "responses/background.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>

#include "common/exception_text.hpp"
#include "responses/blocking.hpp"
#include "responses/ending.hpp"
#include "responses/log.hpp"

namespace morlith::responses {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

class StrandJob final : public BackgroundJob, public std::enable_shared_from_this<StrandJob> {
 public:
  explicit StrandJob(Strand strand) : strand_(std::move(strand)) {}

  // BackgroundJob
  void abort() override {
    aborted_.store(true);
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }
  void shut_down() override {
    shut_down_.store(true);
    abort();
  }

  [[nodiscard]] bool aborted() const { return aborted_.load(); }
  [[nodiscard]] bool shut_down_by_server() const { return shut_down_.load(); }
  [[nodiscard]] asio::cancellation_slot slot() { return signal_.slot(); }
  [[nodiscard]] const Strand& strand() const { return strand_; }

 private:
  Strand strand_;
  asio::cancellation_signal signal_;  // touched only on the strand
  std::atomic<bool> aborted_{false};
  std::atomic<bool> shut_down_{false};  // aborted because the server stops
};

asio::awaitable<void> run_job(std::shared_ptr<StrandJob> job, std::shared_ptr<const Services> services, Context ctx) {
  if (job->aborted()) co_return;
  if (ctx.echo.store) {
    bool cancelled = false;
    services->session_store->update_response(ctx.response_id, [&](json::Value& stored) {
      if (!stored.is_object()) return;
      if (stored.value("status", "") == "cancelled") {
        cancelled = true;
      } else {
        stored["status"] = "in_progress";
      }
    });
    if (cancelled) co_return;
  }
  // The response was stored when it was queued: the job's saves only
  // replace it, so a response deleted meanwhile stays deleted.
  (void)co_await handle_blocking(std::move(services), std::move(ctx), Saves::kOnlyWhileStored);
}

// An aborted job whose response still reads "queued" or "in_progress" (its
// "in_progress" save raced the cancellation) leaves it "cancelled": the
// run stopped and nothing else will finish it. A job stopped by the
// server's stop leaves it failed instead ("the server is shutting down"),
// as a live stream cut off by the stop does.
void settle_aborted(SessionStore& sessions, const std::string& id, bool shut_down) {
  (void)settle_stored(sessions, id, shut_down ? Ending::shut_down() : Ending::cancelled());
}

// A strand of its own on the context that runs `executor` (the request's
// connection strand, whose requests the job must not hold up).
Strand new_strand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* s = executor.target<asio::strand<IoExecutor>>()) return Strand(s->get_inner_executor());
  if (const auto* s = executor.target<Strand>()) return Strand(s->get_inner_executor());
  return Strand(executor);
}

}  // namespace

void spawn_background_job(const asio::any_io_executor& executor, std::shared_ptr<const Services> services,
                          Context ctx) {
  auto job = std::make_shared<StrandJob>(new_strand(executor));
  const std::string id = ctx.response_id;
  SessionStore sessions = *services->session_store;
  std::shared_ptr<BackgroundJobs> jobs = services->background_jobs;
  const bool store = ctx.echo.store;
  jobs->insert(id, job);
  asio::co_spawn(
      job->strand(), run_job(job, std::move(services), std::move(ctx)),
      asio::bind_cancellation_slot(job->slot(), [job, jobs, id, sessions, store](std::exception_ptr failure) mutable {
        if (failure) {
          if (!job->aborted()) {
            logger().error("background response {} failed: {}", id, exception_text(failure));
            // Unless it has an outcome already (an answer saved before the
            // failure, a cancel).
            if (store) (void)settle_stored(sessions, id, Ending::failed(server_error("the background run failed")));
          }
        }
        if (job->aborted() && store) settle_aborted(sessions, id, job->shut_down_by_server());
        jobs->remove(id);
      }));
}

}  // namespace morlith::responses
