/*
 * Runs a blocking create-response run as a background job on a strand of its own, so that it can
 * be aborted. spawn_background_job() registers a StrandJob in the shared jobs table under the
 * response id, then co_spawns run_job() on the job's strand with the job's cancellation slot
 * bound. abort() sets an atomic flag and posts a terminal cancellation to that strand. run_job()
 * marks the stored response "in_progress" unless it already reads "cancelled", then awaits
 * handle_blocking(). The completion handler stores "failed" for an unaborted failure, settles an
 * aborted run as "cancelled", and removes the job from the table on every path.
 */
#include "handlers/background.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>

#include "common/exception_text.hpp"
#include "handlers/log.hpp"

namespace morlith::handlers {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

class StrandJob final : public BackgroundJob, public std::enable_shared_from_this<StrandJob> {
 public:
  explicit StrandJob(Strand strand) : strand_(std::move(strand)) {}

  // BackgroundJob
  void abort() override {
    // The flag is set at once so run_job() and the completion handler see the abort even before
    // the strand has run the emit; the signal itself is only emitted on the strand, and
    // shared_from_this() keeps the job alive until then.
    aborted_.store(true);
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }

  [[nodiscard]] bool aborted() const { return aborted_.load(); }
  [[nodiscard]] asio::cancellation_slot slot() { return signal_.slot(); }
  [[nodiscard]] const Strand& strand() const { return strand_; }

 private:
  Strand strand_;
  asio::cancellation_signal signal_;  // touched only on the strand
  std::atomic<bool> aborted_{false};
};

asio::awaitable<void> run_job(std::shared_ptr<StrandJob> job, BlockingInputs in) {
  // An abort before the coroutine starts skips the upstream call entirely; settle_aborted() then
  // leaves the stored response "cancelled".
  if (job->aborted()) co_return;
  if (in.store_flag) {
    if (auto stored = in.sessions.get_response(in.response_id)) {
      if (stored->is_object()) {
        // A cancellation stored before the run starts wins: nothing is sent upstream.
        if (stored->value("status", "") == "cancelled") co_return;
        (*stored)["status"] = "in_progress";
      }
      // A stored value that is not an object is saved back unchanged.
      in.sessions.save_response(in.response_id, std::move(*stored));
    }
  }
  (void)co_await handle_blocking(std::move(in));
}

// An aborted job whose response still reads "queued" or "in_progress" (its
// "in_progress" save raced the cancellation) leaves it "cancelled": the
// run stopped and nothing else will finish it.
void settle_aborted(SessionStore& sessions, const std::string& id) {
  auto stored = sessions.get_response(id);
  if (!stored || !stored->is_object()) return;
  const std::string status = stored->value("status", "");
  if (status != "queued" && status != "in_progress") return;
  (*stored)["status"] = "cancelled";
  sessions.save_response(id, std::move(*stored));
}

// A strand of its own on the context that runs `executor` (the request's
// connection strand, whose requests the job must not hold up).
Strand new_strand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  // The inner executor of a connection strand is taken, so the new strand is a sibling of it
  // rather than nested inside it; any other executor is wrapped as it is.
  if (const auto* s = executor.target<asio::strand<IoExecutor>>()) return Strand(s->get_inner_executor());
  if (const auto* s = executor.target<Strand>()) return Strand(s->get_inner_executor());
  return Strand(executor);
}

}  // namespace

void spawn_background_job(const asio::any_io_executor& executor, std::shared_ptr<BackgroundJobs> jobs,
                          BlockingInputs inputs) {
  auto job = std::make_shared<StrandJob>(new_strand(executor));
  // Copied before `inputs` is moved into run_job(), because the completion handler still needs
  // them.
  const std::string id = inputs.response_id;
  SessionStore sessions = inputs.sessions;
  const bool store_flag = inputs.store_flag;
  // Registered before spawning, so an abort can find the job while it runs.
  jobs->insert(id, job);
  asio::co_spawn(
      job->strand(), run_job(job, std::move(inputs)),
      asio::bind_cancellation_slot(
          job->slot(), [job, jobs, id, sessions, store_flag](std::exception_ptr failure) mutable {
            if (failure) {
              const std::string what = exception_text(failure);
              // A failure of an aborted run is treated as the cancellation itself: no error line,
              // no "failed" status.
              if (!job->aborted()) {
                logger().error("background response {} failed: {}", id, what);
                if (store_flag) {
                  // A stored "cancelled" is never replaced by "failed".
                  if (auto stored = sessions.get_response(id); stored && stored->is_object() &&
                                                               stored->value("status", "") != "cancelled") {
                    (*stored)["status"] = "failed";
                    (*stored)["error"] = {{"code", "internal_error"}, {"message", "the background run failed"}};
                    sessions.save_response(id, std::move(*stored));
                  }
                }
              }
            }
            // Runs after success as well as failure, covering an abort that raced the run's own
            // saves.
            if (job->aborted() && store_flag) settle_aborted(sessions, id);
            jobs->remove(id);
          }));
}

}  // namespace morlith::handlers
