#include <map>
#include <mutex>

#include "core/signal_delivery.h"

namespace varux {
namespace {

struct SignalHub {
    std::mutex mu;
    std::map<std::uint64_t, std::function<void(ProcessSignal)>> subscribers;
    std::uint64_t nextId = 1;
};

// Never destroyed: a signal may arrive while the process ends.
SignalHub& hub() {
    static SignalHub* instance = new SignalHub;
    return *instance;
}

}  // namespace

void deliverProcessSignal(ProcessSignal sig) {
    SignalHub& h = hub();
    std::lock_guard lock(h.mu);
    for (auto& [id, handler] : h.subscribers) handler(sig);
}

SignalSubscription::SignalSubscription(std::function<void(ProcessSignal)> handler) {
    SignalHub& h = hub();
    std::lock_guard lock(h.mu);
    id_ = h.nextId++;
    h.subscribers.emplace(id_, std::move(handler));
}

SignalSubscription::~SignalSubscription() {
    SignalHub& h = hub();
    std::lock_guard lock(h.mu);
    h.subscribers.erase(id_);
}

}  // namespace varux
