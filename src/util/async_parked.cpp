#include "util/async_parked.hpp"

#include <vector>

namespace skiv {

namespace asio = boost::asio;

namespace detail {

struct ParkingLot {
    std::mutex mutex;
    ParkedBase* head = nullptr;
    bool closed = false;  // the context is going: nothing parks or resumes any more

    // Under the mutex.
    void unlist(ParkedBase* p) {
        if (!p->listed_) return;
        if (p->prev_) p->prev_->next_ = p->next_;
        else head = p->next_;
        if (p->next_) p->next_->prev_ = p->prev_;
        p->prev_ = p->next_ = nullptr;
        p->listed_ = false;
    }

    // Drops every handler still parked: their coroutines go with the context.
    void close() {
        std::vector<std::unique_ptr<ParkedBase::Taken>> dropped;
        {
            std::lock_guard g(mutex);
            closed = true;
            while (ParkedBase* p = head) {
                dropped.push_back(p->take());
                unlist(p);
            }
        }
        // Destroyed outside the mutex: a dropped coroutine's frames may
        // release locks, whose next waiters resume through this lot. The
        // waiter objects themselves stay with their event or lock, empty.
        dropped.clear();
    }
};

namespace {

// Lives as long as its context; its shutdown comes before the context's
// scheduler destroys the handlers queued there, among them the unwinding
// of the coroutines dropped here.
class ParkingService final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit ParkingService(asio::execution_context& context)
        : asio::execution_context::service(context), lot(std::make_shared<ParkingLot>()) {}
    ~ParkingService() override { lot->close(); }
    void shutdown() override { lot->close(); }

    std::shared_ptr<ParkingLot> lot;
};

}  // namespace

ParkedBase::ParkedBase(asio::execution_context& context) : lot_(asio::use_service<ParkingService>(context).lot) {
    std::lock_guard g(lot_->mutex);
    // A context on its way out takes no new waiter: it stays unlisted and is
    // never resumed.
    if (lot_->closed) return;
    next_ = lot_->head;
    if (next_) next_->prev_ = this;
    lot_->head = this;
    listed_ = true;
}

ParkedBase::~ParkedBase() {
    std::lock_guard g(lot_->mutex);
    lot_->unlist(this);
}

bool ParkedBase::resume() {
    std::unique_ptr<Taken> taken;
    {
        std::lock_guard g(lot_->mutex);
        if (!listed_) return false;
        lot_->unlist(this);
        taken = take();
    }
    if (!taken) return false;
    taken->post();
    return true;
}

}  // namespace detail

}  // namespace skiv
