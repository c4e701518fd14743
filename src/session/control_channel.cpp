#include "session/control_channel.h"

#include <chrono>
#include <condition_variable>

#include "base/json.h"

namespace varux {
namespace {

constexpr auto readTimeout = std::chrono::seconds(20);
constexpr auto keepalivePeriod = std::chrono::seconds(15);

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view textOf(const std::vector<std::uint8_t>& payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Clears the read deadline on every way out of the wait.
class ReadDeadline {
public:
    ReadDeadline(WsConnection& ws, std::chrono::steady_clock::duration limit) : ws_(ws) {
        ws_.setReadDeadline(std::chrono::steady_clock::now() + limit);
    }
    ~ReadDeadline() { ws_.setReadDeadline(std::nullopt); }
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

private:
    WsConnection& ws_;
};

// Sleeps until `until`; false when cancelled first.
bool sleepUntil(std::stop_token cancel, std::chrono::steady_clock::time_point until) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, cancel, until, [] { return false; });
    return !cancel.stop_requested();
}

}  // namespace

std::string encodeControlMessage(const controlMessage& msg) {
    std::string out;
    JsonObjectWriter w(out);
    w.field("type", msg.Type);
    if (!msg.Token.empty()) w.field("token", msg.Token);
    if (!msg.Message.empty()) w.field("message", msg.Message);
    if (!msg.Title.empty()) w.field("title", msg.Title);
    if (msg.ID != 0) w.field("id", msg.ID);
    if (!msg.Enc.empty()) w.field("enc", msg.Enc);
    if (!msg.ClientPub.empty()) w.field("client_pub", msg.ClientPub);
    w.finish();
    out += '\n';
    return out;
}

Result<controlMessage> decodeControlMessage(std::string_view text) {
    controlMessage msg;
    const JsonField fields[] = {
        {"type", &msg.Type},   {"token", &msg.Token}, {"message", &msg.Message},       {"title", &msg.Title},
        {"id", &msg.ID},       {"enc", &msg.Enc},     {"client_pub", &msg.ClientPub},
    };
    if (auto r = decodeJsonObject(text, fields); !r) return fail(r.error());
    return msg;
}

Result<authOK> decodeAuthOK(std::string_view text) {
    authOK ok;
    const JsonField fields[] = {
        {"client_ip", &ok.ClientIP},
        {"server_ip", &ok.ServerIP},
        {"mtu", &ok.MTU},
        {"dns", &ok.DNS},
        {"authenticated_by", &ok.AuthenticatedBy},
        {"server_pub", &ok.ServerPub},
        {"ws_e2ee", &ok.WSE2EE},
    };
    if (auto r = decodeJsonObject(text, fields); !r) return fail(r.error());
    return ok;
}

wsWriter::wsWriter(std::shared_ptr<WsConnection> c) : conn(std::move(c)) {}

Result<void> wsWriter::WriteJSON(const controlMessage& msg) {
    std::string text = encodeControlMessage(msg);
    return WriteMessage(MessageType::Text, bytesOf(text));
}

Result<void> wsWriter::WriteMessage(MessageType type, std::span<const std::uint8_t> payload) {
    std::lock_guard lock(mu);
    return conn->writeMessage(type, payload);
}

Result<void> wsWriter::WriteMessages(MessageType type, std::span<const std::span<const std::uint8_t>> payloads) {
    std::lock_guard lock(mu);
    return conn->writeMessages(type, payloads);
}

Result<authOK> waitAuth(WsConnection& ws) {
    ReadDeadline deadline(ws, readTimeout);
    for (;;) {
        auto msg = ws.readMessage();
        if (!msg) return fail(msg.error());
        if (msg->type != MessageType::Text) continue;
        std::string_view text = textOf(msg->payload);
        auto ctrl = decodeControlMessage(text);
        if (!ctrl) continue;
        if (ctrl->Type == "error") return fail(ctrl->Message.empty() ? "auth rejected" : ctrl->Message);
        if (ctrl->Type == "auth_ok") return decodeAuthOK(text);
    }
}

Result<void> pingLoop(std::stop_token cancel, wsWriter& ws) {
    controlMessage ping;
    ping.Type = "ping";
    auto tick = std::chrono::steady_clock::now() + keepalivePeriod;
    for (;;) {
        if (!sleepUntil(cancel, tick)) return fail(Error::cancelled());
        if (auto r = ws.WriteJSON(ping); !r) return fail(wrap("ping failed", r.error()));
        // Ticks that fell due during a slow write collapse into one, taken at once.
        tick += keepalivePeriod;
        auto now = std::chrono::steady_clock::now();
        if (tick < now) tick += (now - tick) / keepalivePeriod * keepalivePeriod;
    }
}

}  // namespace varux
