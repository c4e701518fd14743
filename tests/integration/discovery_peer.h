// The coordinator peer (tests/peer/coordinator.py) as the discovery tests use
// it: started with a script, stopped with the test, its record read back.
#pragma once

#include <strings.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "child_process.h"

namespace varux::test {

inline const std::string peerFolder = std::string(VARUX_SOURCE_DIR) + "/tests/peer";

struct Certificate {
    std::string cert;
    std::string key;
};

// Makes a throwaway CA in folder and one server certificate per "name=SANs" entry.
inline void makeCertificates(const std::string& folder, const std::vector<std::string>& specs) {
    std::vector<std::string> argv = {"/usr/bin/python3", peerFolder + "/node.py", "certs", folder};
    argv.insert(argv.end(), specs.begin(), specs.end());
    if (run(argv) != 0) throw std::runtime_error("making test certificates failed");
}

// The CA that the client trusts (SSL_CERT_FILE), made once per test program
// before any TLS connection, and what it signed: "coordinator" for every name
// and address the tests dial, "narrow" for a name they never dial.
class TrustedCertificates {
public:
    static const TrustedCertificates& get() {
        static TrustedCertificates instance;
        return instance;
    }
    Certificate coordinator() const { return {dir_.file("coordinator.pem"), dir_.file("coordinator.key")}; }
    Certificate narrow() const { return {dir_.file("narrow.pem"), dir_.file("narrow.key")}; }

private:
    TrustedCertificates() {
        makeCertificates(dir_.path(), {"coordinator=DNS:localhost,DNS:coord.test,IP:127.0.0.1,IP:10.200.0.1",
                                       "narrow=DNS:elsewhere.test"});
        setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
    }
    TempDir dir_;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string client;  // the address the request came from
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return v;
        return std::nullopt;
    }
};

struct CoordinatorOptions {
    std::string host = "127.0.0.1";
    std::optional<Certificate> tls;  // https with this certificate
};

class CoordinatorPeer {
public:
    // script: the JSON list of answers (see coordinator.py).
    explicit CoordinatorPeer(std::string_view script, CoordinatorOptions options = {}) {
        TrustedCertificates::get();
        writeFile(dir_.file("script.json"), script);
        std::vector<std::string> argv = {"/usr/bin/python3", peerFolder + "/coordinator.py", "--host", options.host,
                                         "--script", dir_.file("script.json"), "--record", dir_.file("record.jsonl")};
        if (options.tls) argv.insert(argv.end(), {"--tls-cert", options.tls->cert, "--tls-key", options.tls->key});
        process_ = std::make_unique<ChildProcess>(argv, true);
        auto line = process_->readLine(std::chrono::seconds(10));
        if (!line || !line->starts_with("port ")) throw std::runtime_error("the coordinator peer did not start");
        port_ = std::stoi(line->substr(5));
    }

    int port() const { return port_; }
    std::string address(std::string_view host) const { return std::string(host) + ":" + std::to_string(port_); }

    std::vector<RecordedRequest> requests() const {
        std::vector<RecordedRequest> out;
        std::istringstream lines(readFile(dir_.file("record.jsonl")));
        for (std::string line; std::getline(lines, line);) {
            auto v = boost::json::parse(line).as_object();
            RecordedRequest r{std::string(v["method"].as_string()), std::string(v["target"].as_string()),
                              std::string(v["client"].as_string()), {}};
            for (const auto& h : v["headers"].as_array())
                r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;  // stopped before dir_ goes
};

}  // namespace varux::test
