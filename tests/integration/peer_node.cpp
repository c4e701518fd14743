/*
 * Runs the Python test node as a child process of a test and reads back what it recorded. The
 * constructor writes the script into a temporary directory, starts python3 with the script, record
 * path, host, build labels and, for TLS, a certificate pair. It then waits for the node's "port N"
 * line. events() parses record.jsonl line by line into PeerEvent values, and waitFor polls it
 * until a condition holds or time runs out. Certificates are made once per process in a shared
 * directory, and SSL_CERT_FILE is pointed at their CA.
 */
#include "peer_node.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_settings.h"

namespace varux::test {
namespace {

constexpr char python[] = "/usr/bin/python3";

// Reads two hex digits per byte and drops an odd trailing digit, so "0a1" gives {0x0a} and an
// empty string gives no bytes. A non-hex pair makes std::stoi throw.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A missing key yields an empty string, false or 0. A key present with another JSON type makes the
// boost::json accessors throw.
PeerEvent parseEvent(const boost::json::object& o) {
    auto str = [&](const char* k) { return o.contains(k) ? std::string(o.at(k).as_string()) : std::string(); };
    auto flag = [&](const char* k) { return o.contains(k) && o.at(k).as_bool(); };
    auto num = [&](const char* k) { return o.contains(k) ? o.at(k).to_number<std::int64_t>() : 0; };
    PeerEvent e;
    e.event = str("event");
    e.conn = static_cast<int>(num("conn"));
    e.t = o.contains("t") ? o.at("t").to_number<double>() : 0;
    e.line = str("line");
    if (o.contains("headers")) {
        for (const auto& h : o.at("headers").as_array()) {
            const auto& pair = h.as_array();
            // Each header is a two-element array [name, value], kept in record order, with
            // duplicates kept.
            e.headers.emplace_back(pair.at(0).as_string(), pair.at(1).as_string());
        }
    }
    e.fin = flag("fin");
    e.rsv = static_cast<int>(num("rsv"));
    e.opcode = static_cast<int>(num("opcode"));
    e.masked = flag("masked");
    e.payload = fromHex(str("payload"));
    e.counter = static_cast<std::uint64_t>(num("counter"));
    e.packet = fromHex(str("packet"));
    e.error = str("error");
    return e;
}

// A function-local static, so every caller in the process gets the same directory, created on
// first use.
std::string certDir() {
    static TempDir dir;
    return dir.path();
}

}  // namespace

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

void useTestCertificates() {
    // The lambda runs once per process. If it throws, the static is left uninitialized and the
    // next call tries again.
    static bool made = [] {
        std::string dir = certDir();
        int status = run({python, VARUX_PEER_SCRIPT, "certs", dir, "good=DNS:localhost,IP:127.0.0.1,IP:10.200.0.1",
                          "other=DNS:other.example"});
        if (status != 0) throw std::runtime_error("making test certificates failed");
        // Set process-wide, so every later TLS client in the test program trusts this CA.
        setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
        return true;
    }();
    (void)made;
}

PeerNode::PeerNode(const std::string& scriptJson, PeerTls tls, std::string host) : tls_(tls), host_(std::move(host)) {
    writeFile(dir_.file("script.json"), scriptJson);
    std::vector<std::string> argv = {python,
                                     VARUX_PEER_SCRIPT,
                                     "serve",
                                     "--script",
                                     dir_.file("script.json"),
                                     "--record",
                                     dir_.file("record.jsonl"),
                                     "--host",
                                     host_,
                                     "--label-c2s",
                                     build::e2eeLabelC2S,
                                     "--label-s2c",
                                     build::e2eeLabelS2C,
                                     "--frame-ad",
                                     build::frameAd};
    if (tls != PeerTls::None) {
        useTestCertificates();
        std::string name = tls == PeerTls::Good ? "good" : "other";
        argv.insert(argv.end(), {"--tls-cert", certDir() + "/" + name + ".pem", "--tls-key", certDir() + "/" + name + ".key"});
    }
    process_ = std::make_unique<ChildProcess>(argv, true);
    // The node's first output line must be its port, for example "port 40123". substr(5) then
    // gives "40123". No such line within 15 s throws.
    auto line = process_->readLine(std::chrono::seconds(15));
    if (!line || !line->starts_with("port ")) throw std::runtime_error("the peer node did not start");
    port_ = std::stoi(line->substr(5));
}

std::string PeerNode::url(std::string_view path) const {
    return std::string(tls_ == PeerTls::None ? "ws://" : "wss://") + host_ + ":" + std::to_string(port_) +
           std::string(path);
}

PeerEvents PeerNode::events() const {
    PeerEvents out;
    std::istringstream lines(readFile(dir_.file("record.jsonl")));
    for (std::string line; std::getline(lines, line);) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        // Stops rather than skipping, because only the last line can be incomplete while the node
        // is still appending to the file.
        if (ec) break;  // a line still being written
        out.push_back(parseEvent(v.as_object()));
    }
    return out;
}

// Checks at least once even with a zero limit and polls every 20 ms. On timeout it returns the
// last snapshot without signalling failure, so the caller must test the result itself.
PeerEvents PeerNode::waitFor(const std::function<bool(const PeerEvents&)>& done, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        PeerEvents all = events();
        if (done(all) || std::chrono::steady_clock::now() >= deadline) return all;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PeerEvents PeerNode::waitForEnd(int conn, std::chrono::milliseconds limit) const {
    // A connection has ended once an "eof" event with its number appears in the record.
    return waitFor([conn](const PeerEvents& all) { return !only(all, "eof", conn).empty(); }, limit);
}

PeerEvents only(const PeerEvents& all, std::string_view event, int conn) {
    PeerEvents out;
    for (const auto& e : all) {
        if (e.event == event && e.conn == conn) out.push_back(e);
    }
    return out;
}

}  // namespace varux::test
