// One started session: its cancellation, its completion signal and the
// connection that disconnect closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace varux {

class WsConnection;

// A one-shot signal: raised once, never reset; waiters may time out.
class DoneSignal {
public:
    void raise();
    bool waitFor(std::chrono::milliseconds limit);

private:
    std::mutex m;
    std::condition_variable cv;
    bool raised = false;
};

struct vpnSession {
    std::stop_source cancelSource;  // cancel() is cancelSource.request_stop()
    DoneSignal done;
    std::mutex wsMu;
    std::shared_ptr<WsConnection> ws;  // set once, after the dial

    void cancel() { cancelSource.request_stop(); }
};

// First 6 bytes of text (bytes, not characters).
std::string maskPrefix(const std::string& text);

}  // namespace varux
