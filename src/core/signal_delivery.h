// Between the platform's signal watcher and the subscriptions of signals.h.
#pragma once

#include "core/signals.h"

namespace varux {

// Calls every current subscriber with sig, on the calling thread.
void deliverProcessSignal(processSignal sig);

}  // namespace varux
