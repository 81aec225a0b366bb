#include "upstream/waiter.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <unordered_set>

namespace morlith::upstream::curl {

// Holds the waiters of one io_context that have a coroutine parked; at
// shutdown it destroys those coroutines, which nothing else would.
class WaiterService : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterService;
  static inline boost::asio::execution_context::id id;

  explicit WaiterService(boost::asio::execution_context& context) : service(context) {}

  void add(Waiter* w) { parked_.insert(w); }
  void remove(Waiter* w) { parked_.erase(w); }

 private:
  void shutdown() override {
    // Destroying a parked coroutine destroys its frame, its waiter with it,
    // and may end other waits: take one at a time.
    while (!parked_.empty()) {
      Waiter* w = *parked_.begin();
      Waiter::Handler h = w->take();
      (void)h;  // destroyed here, after the waiter let it go
    }
  }

  std::unordered_set<Waiter*> parked_;
};

Waiter::Waiter(boost::asio::io_context& lane)
    : lane_(lane), service_(boost::asio::use_service<WaiterService>(lane)) {}

Waiter::~Waiter() {
  if (handler_) service_.remove(this);
}

void Waiter::park(Handler handler) {
  // The erased handler forwards the caller's cancellation to its own slot.
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.assign([this](boost::asio::cancellation_type) { wake_later(); });
  handler_.emplace(std::move(handler));
  service_.add(this);
}

Waiter::Handler Waiter::take() {
  Handler h = std::move(*handler_);
  handler_.reset();
  service_.remove(this);
  return h;
}

void Waiter::wake_now() {
  if (!handler_) return;
  take()();
}

void Waiter::wake_later() {
  if (!handler_) return;
  boost::asio::post(lane_, [h = take()]() mutable { std::move(h)(); });
}

}  // namespace morlith::upstream::curl
