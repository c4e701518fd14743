/*
 * Keeps the process-wide map of signal subscribers, keyed by increasing id, so that delivery calls
 * them in order of subscription, all under one mutex. Because delivery holds that mutex, a
 * subscription's destructor waits for any running delivery before erasing, and a handler that
 * created or ended a subscription would try to take the mutex it already holds.
 */
#include <map>
#include <mutex>

#include "core/signal_delivery.h"

namespace varux {
namespace {

struct signalHub {
    std::mutex mu;
    std::map<std::uint64_t, std::function<void(processSignal)>> subscribers;
    std::uint64_t nextId = 1;
};

// Never destroyed: a signal may arrive while the process ends.
signalHub& hub() {
    static signalHub* instance = new signalHub;
    return *instance;
}

}  // namespace

void deliverProcessSignal(processSignal sig) {
    signalHub& h = hub();
    std::lock_guard lock(h.mu);
    for (auto& [id, handler] : h.subscribers) handler(sig);
}

signalSubscription::signalSubscription(std::function<void(processSignal)> handler) {
    signalHub& h = hub();
    std::lock_guard lock(h.mu);
    id_ = h.nextId++;
    h.subscribers.emplace(id_, std::move(handler));
}

signalSubscription::~signalSubscription() {
    signalHub& h = hub();
    std::lock_guard lock(h.mu);
    h.subscribers.erase(id_);
}

}  // namespace varux
