/*
 * Forwards to a sharded map of job handles keyed by response id. abort() takes the handle out
 * before telling the job, so later lookups no longer find it. stop_all() only signals each job and
 * leaves its entry in place.
 */
#include "jobs/background_jobs.hpp"

#include <utility>

namespace morlith {

void BackgroundJobs::insert(const std::string& response_id, std::shared_ptr<BackgroundJob> job) {
  jobs_.insert_or_assign(response_id, std::move(job));
}

std::shared_ptr<BackgroundJob> BackgroundJobs::remove(const std::string& response_id) {
  auto taken = jobs_.erase(response_id);
  // `erase` yields the removed handle if there was one; an absent id gives null.
  return taken ? std::move(*taken) : nullptr;
}

bool BackgroundJobs::abort(const std::string& response_id) {
  std::shared_ptr<BackgroundJob> job = remove(response_id);
  // False for an id that holds no handle, for example an unknown id or a job that has already
  // ended.
  if (!job) return false;
  job->abort();
  return true;
}

std::size_t BackgroundJobs::stop_all() {
  std::size_t told = 0;
  // The handles are copies: no lock is held while a job is told.
  jobs_.for_each([&told](const std::string&, const std::shared_ptr<BackgroundJob>& job) {
    job->shut_down();
    ++told;
  });
  return told;
}

bool BackgroundJobs::contains(const std::string& response_id) const { return jobs_.contains(response_id); }

std::size_t BackgroundJobs::size() const { return jobs_.size(); }

}  // namespace morlith
