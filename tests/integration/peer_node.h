// The Python test node (tests/peer/node.py) as a child process of a test:
// started with a script, read back through its record of what it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace varux::test {

// One line of the node's record.
struct PeerEvent {
    std::string event;  // request, frame, message, opened, open_failed, eof
    int conn = 0;
    double t = 0;
    // request
    std::string line;
    std::vector<std::pair<std::string, std::string>> headers;
    // frame, message
    bool fin = false;
    int rsv = 0;
    int opcode = 0;
    bool masked = false;
    std::vector<std::uint8_t> payload;
    // opened, open_failed
    std::uint64_t counter = 0;
    std::vector<std::uint8_t> packet;
    std::string error;

    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

using PeerEvents = std::vector<PeerEvent>;

// Certificates made once per test program: a throwaway CA that SSL_CERT_FILE
// points at, "good" for localhost, 127.0.0.1 and the namespace address
// 10.200.0.1, and "other" for other.example only.
void useTestCertificates();

enum class PeerTls { None, Good, OtherName };

class PeerNode {
public:
    explicit PeerNode(const std::string& scriptJson, PeerTls tls = PeerTls::None, std::string host = "127.0.0.1");

    int port() const { return port_; }
    // ws:// or wss:// to the node, with the given path.
    std::string url(std::string_view path = "/") const;

    PeerEvents events() const;
    // Waits until done(events) holds; the events at that point (the last read when it timed out).
    PeerEvents waitFor(const std::function<bool(const PeerEvents&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until connection conn has ended (the client hung up or the node did).
    PeerEvents waitForEnd(int conn = 0, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    TempDir dir_;
    PeerTls tls_;
    std::string host_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// Only the events of one kind (and one connection).
PeerEvents only(const PeerEvents& all, std::string_view event, int conn = 0);

std::vector<std::uint8_t> bytesOf(std::string_view s);

}  // namespace varux::test
