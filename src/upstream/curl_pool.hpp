// File: upstream/curl_pool.hpp (internal to the upstream module)
//
// Pool: what the engines of one client share. libcurl keeps a connection
// cache per multi handle, so each engine (one per lane, curl_engine.hpp)
// holds the connections it opened; the pool keeps the count of idle ones
// per host and engine, so that a request can be sent through the engine
// that holds an idle connection to its host (claiming it, so two requests
// do not count on the same one), and so that no more than `idle_per_host`
// connections to one host sit idle across all engines. It also owns the
// libcurl share object through which every transfer shares DNS answers and
// TLS sessions.
//
// Example:
//   auto pool = std::make_shared<curl::Pool>(4, lanes.size());
//   if (std::string error; !pool->init(error)) return fail(error);
//   PoolHost& host = pool->host("https://api.example:443");
//   const auto pick = pool->pick(host, my_engine);   // where to run it
//   ... the engine reports: reused(), keep(), closed_idle(), release_claim() ...
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace morlith::upstream::curl {

// The counts for one host (scheme, host and port), guarded by the pool's
// lock. Lives as long as its pool.
struct PoolHost {
  struct Slot {
    long idle = 0;     // idle connections the engine holds to this host
    long claimed = 0;  // of these, promised to requests on their way to the engine
  };
  explicit PoolHost(std::size_t engines) : slots(engines) {}
  std::vector<Slot> slots;  // by engine index
  long idle = 0;            // across all engines
};

class Pool {
 public:
  Pool(long idle_per_host, std::size_t engines);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // init()
  //
  // Builds the share object (DNS and TLS sessions); false with libcurl's
  // description when it cannot.
  [[nodiscard]] bool init(std::string& error);

  // The share object to set on every easy handle (CURLOPT_SHARE).
  [[nodiscard]] CURLSH* share() const { return share_; }

  // host()
  //
  // The entry for the pool key `key` ("scheme://host:port"), created on
  // first use; the reference stays valid for the pool's life.
  [[nodiscard]] PoolHost& host(const std::string& key);

  struct Pick {
    std::size_t engine;
    bool claimed;  // an idle connection on `engine` is promised to the request
  };

  // pick()
  //
  // The engine to send a request to `host` through: `local` when it holds
  // an idle connection not yet promised, else another engine that does,
  // else `local` (which opens a new connection). The found connection is
  // claimed; the engine hands the claim back with reused() or
  // release_claim().
  [[nodiscard]] Pick pick(PoolHost& host, std::size_t local);

  // A transfer on `engine` took one of its idle connections; `claimed`
  // when the transfer held a claim, which is handed back with it.
  void reused(PoolHost& host, std::size_t engine, bool claimed);

  // release_claim()
  //
  // A claim that no connection answered (the transfer failed before it
  // or opened a new connection after all). True when the connection it
  // promised is idle still and, promised to no one now, one too many:
  // the engine then closes one of its idle connections to the host.
  [[nodiscard]] bool release_claim(PoolHost& host, std::size_t engine);

  // keep()
  //
  // A connection on `engine` has gone idle. True when it is counted and
  // may stay; false when `idle_per_host` connections to the host are idle
  // already, in which case the engine closes it. A claimed connection is
  // checked out for its request and does not count: the request is on
  // its way to it.
  [[nodiscard]] bool keep(PoolHost& host, std::size_t engine);

  // An idle connection on `engine` was closed or found dead.
  void closed_idle(PoolHost& host, std::size_t engine);

  // Whether `engine` holds an idle connection, to any host, that no
  // request has claimed.
  [[nodiscard]] bool holds_idle(std::size_t engine);

  const long idle_per_host;
  const std::size_t engines;

 private:
  // Idle connections to `host` that no request has claimed. A claim can
  // outlive its connection, which a transfer without a claim took meanwhile
  // (libcurl picks among the idle connections of its engine by itself).
  // Needs mu_.
  static long unclaimed_idle(const PoolHost& host);

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock_share(CURL*, curl_lock_data data, void* user);

  std::mutex mu_;  // guards hosts_ and every PoolHost's counts
  std::unordered_map<std::string, std::unique_ptr<PoolHost>> hosts_;
  CURLSH* share_ = nullptr;
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];
};

}  // namespace morlith::upstream::curl
