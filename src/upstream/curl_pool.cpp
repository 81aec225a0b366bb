/*
 * Keeps, under one mutex, the idle and claimed connection counts of every host and engine, and
 * owns the libcurl share object whose DNS and TLS session data is guarded by one mutex per lock
 * data kind. An engine asks pick() where to send a request, then reports what became of the
 * connection through reused(), release_claim(), keep() and closed_idle(). The counts are only
 * adjusted here, never checked against the engines' real connections.
 */
#include "upstream/curl_pool.hpp"

#include <algorithm>

namespace morlith::upstream::curl {

Pool::Pool(long idle_per_host, std::size_t engines) : idle_per_host(idle_per_host), engines(engines) {}

Pool::~Pool() {
  if (share_) curl_share_cleanup(share_);
}

bool Pool::init(std::string& error) {
  share_ = curl_share_init();
  if (!share_) {
    error = "curl_share_init failed";
    return false;
  }
  // libcurl calls the lock and unlock functions with CURLSHOPT_USERDATA, so both must be set and
  // point at this pool before anything is shared.
  CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock_share);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock_share);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) {
    error = curl_share_strerror(rc);
    return false;
  }
  return true;
}

void Pool::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The access mode is ignored: shared and single access both take the one mutex of that data
  // kind.
  static_cast<Pool*>(user)->share_mu_[data].lock();
}

void Pool::unlock_share(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->share_mu_[data].unlock(); }

PoolHost& Pool::host(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& entry = hosts_[key];
  if (!entry) entry = std::make_unique<PoolHost>(engines);
  return *entry;
}

Pool::Pick Pool::pick(PoolHost& host, std::size_t local) {
  std::lock_guard lock(mu_);
  // host.idle of zero means no slot can have an unpromised connection, so the scan is skipped.
  if (host.idle > 0) {
    for (std::size_t i = 0; i < engines; ++i) {
      const std::size_t e = (local + i) % engines;  // the caller's own engine first
      PoolHost::Slot& slot = host.slots[e];
      // For example idle 2 and claimed 1 leaves one connection unpromised, which this request
      // claims.
      if (slot.idle > slot.claimed) {
        ++slot.claimed;
        return {e, true};
      }
    }
  }
  return {local, false};
}

void Pool::reused(PoolHost& host, std::size_t engine, bool claimed) {
  std::lock_guard lock(mu_);
  PoolHost::Slot& slot = host.slots[engine];
  --slot.idle;
  --host.idle;
  if (claimed) --slot.claimed;
}

long Pool::unclaimed_idle(const PoolHost& host) {
  long n = 0;
  // Clamped at zero because a claim can outlive its connection: idle 0 with claimed 1 counts 0,
  // not -1.
  for (const PoolHost::Slot& slot : host.slots) n += std::max(0L, slot.idle - slot.claimed);
  return n;
}

bool Pool::release_claim(PoolHost& host, std::size_t engine) {
  std::lock_guard lock(mu_);
  PoolHost::Slot& slot = host.slots[engine];
  --slot.claimed;
  // With idle_per_host 4, a slot left at idle 2 and claimed 1 and five unclaimed in all gives
  // true.
  return slot.idle > slot.claimed && unclaimed_idle(host) > idle_per_host;
}

bool Pool::keep(PoolHost& host, std::size_t engine) {
  std::lock_guard lock(mu_);
  // With idle_per_host 4 and four unclaimed idle, the fifth is refused, so the count never passes
  // the limit.
  if (unclaimed_idle(host) >= idle_per_host) return false;
  ++host.slots[engine].idle;
  ++host.idle;
  return true;
}

void Pool::closed_idle(PoolHost& host, std::size_t engine) {
  std::lock_guard lock(mu_);
  --host.slots[engine].idle;
  --host.idle;
}

bool Pool::holds_idle(std::size_t engine) {
  std::lock_guard lock(mu_);
  for (const auto& [key, host] : hosts_) {
    const PoolHost::Slot& slot = host->slots[engine];
    if (slot.idle > slot.claimed) return true;
  }
  return false;
}

}  // namespace morlith::upstream::curl
