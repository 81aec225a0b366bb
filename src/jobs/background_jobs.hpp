// File: jobs/background_jobs.hpp
//
// BackgroundJobs: the table of running background create-response jobs, by
// response id. The pipeline inserts a job's handle when it spawns the job;
// the job removes its own entry when it ends; the cancel endpoint removes
// the entry and aborts the job through its handle. When the server stops,
// stop_all() tells every job to stop; each leaves the table as it ends.
//
// Example:
//   jobs.insert("resp_1", handle);   // a handle stored under the id before is dropped
//   jobs.abort("resp_1");            // true: removed and told to stop
//   jobs.remove("resp_1");           // null now
//   jobs.stop_all();                 // at exit: every job told to stop
//
// Thread safety: every member may be called from any thread. No lock is
// held while a handle's abort() runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/sharded_map.hpp"

namespace morlith {

// BackgroundJob: the handle of one spawned job.
class BackgroundJob {
 public:
  virtual ~BackgroundJob() = default;
  // abort()
  //
  // Asks the job to stop at its next wait; returns at once. Calling it
  // after the job ended does nothing. Thread-safe.
  virtual void abort() = 0;

  // shut_down()
  //
  // abort() because the server stops: the job may record that reason in
  // its response (by default it is an abort like any other). Thread-safe.
  virtual void shut_down() { abort(); }
};

class BackgroundJobs {
 public:
  // insert()
  //
  // Stores `job` under `response_id`, dropping a handle held there before
  // (its job keeps running).
  void insert(const std::string& response_id, std::shared_ptr<BackgroundJob> job);

  // remove()
  //
  // Takes the handle out of the table; null when none is held.
  std::shared_ptr<BackgroundJob> remove(const std::string& response_id);

  // abort()
  //
  // remove(), then abort() on the handle. True when one was held.
  bool abort(const std::string& response_id);

  // stop_all()
  //
  // shut_down() on every job held, each entry left in place: a job leaves
  // the table when it has ended, so size() falls to 0 once every job has.
  // Returns how many were told. A job inserted meanwhile may be missed.
  std::size_t stop_all();

  // contains(), size()
  [[nodiscard]] bool contains(const std::string& response_id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  ShardedMap<std::string, std::shared_ptr<BackgroundJob>> jobs_;
};

}  // namespace morlith
