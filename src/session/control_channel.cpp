/*
 * Turns control messages to and from one-line JSON, waits for the server's answer to
 * authentication, and sends periodic pings. waitAuth reads text frames from the wsConnection until
 * an "auth_ok" or "error" message arrives, with one read deadline that a guard object sets at the
 * start and clears on every way out. keepalive shares a stop flag and a timer between run and
 * stop: stop sets the flag and cancels the timer, and run checks the flag both before and after
 * each wait.
 */
#include "session/control_channel.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/text.h"

namespace varux {
namespace {

// Bounds the whole authentication wait, not each message, since the deadline is set once.
constexpr auto readTimeout = std::chrono::seconds(20);
constexpr auto keepalivePeriod = std::chrono::seconds(15);

// Clears the read deadline on every way out of the wait.
class readDeadline {
public:
    readDeadline(wsConnection& ws, std::chrono::steady_clock::duration limit) : ws_(ws) {
        // An absolute deadline, so skipped messages never extend it.
        ws_.setReadDeadline(std::chrono::steady_clock::now() + limit);
    }
    // Runs on error returns too, so reads made after waitAuth have no deadline.
    ~readDeadline() { ws_.setReadDeadline(std::nullopt); }
    readDeadline(const readDeadline&) = delete;
    readDeadline& operator=(const readDeadline&) = delete;

private:
    wsConnection& ws_;
};

}  // namespace

// Type is always written, even when empty; a message with only Type "ping" encodes as
// {"type":"ping"} plus the line feed.
std::string encodeControlMessage(const controlMessage& msg) {
    std::string out;
    jsonObjectWriter w(out);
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

// Keys missing from text leave their fields at the defaults; decodeJsonObject fills them through
// the pointers.
Result<controlMessage> decodeControlMessage(std::string_view text) {
    controlMessage msg;
    const jsonField fields[] = {
        {"type", &msg.Type},   {"token", &msg.Token}, {"message", &msg.Message},       {"title", &msg.Title},
        {"id", &msg.ID},       {"enc", &msg.Enc},     {"client_pub", &msg.ClientPub},
    };
    if (auto r = decodeJsonObject(text, fields); !r) return fail(r.error());
    return msg;
}

Result<authOK> decodeAuthOK(std::string_view text) {
    authOK ok;
    const jsonField fields[] = {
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

boost::asio::awaitable<Result<authOK>> waitAuth(wsConnection& ws) {
    readDeadline deadline(ws, readTimeout);
    for (;;) {
        auto msg = co_await ws.read();
        if (!msg) co_return fail(msg.error());
        // Binary frames are skipped, and so is text that does not decode (132).
        if (msg->type != MessageType::Text) continue;
        std::string_view text = asText(msg->payload);
        auto ctrl = decodeControlMessage(text);
        if (!ctrl) continue;
        // An "error" reply with no message still fails, with "auth rejected".
        if (ctrl->Type == "error") co_return fail(ctrl->Message.empty() ? "auth rejected" : ctrl->Message);
        // The same text is decoded again, so the auth_ok fields sit at the top level of that
        // object.
        if (ctrl->Type == "auth_ok") co_return decodeAuthOK(text);
    }
}

keepalive::keepalive(const boost::asio::any_io_executor& executor) : timer_(executor) {}

void keepalive::stop() {
    stopped_ = true;
    timer_.cancel();
}

boost::asio::awaitable<Result<void>> keepalive::run(wsConnection& ws) {
    controlMessage message;
    message.Type = "ping";
    const std::string ping = encodeControlMessage(message);
    auto tick = std::chrono::steady_clock::now() + keepalivePeriod;
    for (;;) {
        if (stopped_) co_return fail(Error::cancelled());
        timer_.expires_at(tick);
        // The wait's error code is not checked; a stop's cancellation shows up through stopped_
        // below.
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (stopped_) co_return fail(Error::cancelled());
        if (auto r = co_await ws.write(MessageType::Text, asBytes(ping)); !r) co_return fail(wrap("ping failed", r.error()));
        // Ticks that fell due during a slow write collapse into one, taken at once.
        tick += keepalivePeriod;
        auto now = std::chrono::steady_clock::now();
        // Dividing the lag by the period counts the whole periods missed. With a tick at T+15 and
        // a write that ends at T+47, tick becomes T+30, the lag of 17 s holds one period, so tick
        // becomes T+45, already past, and the next wait ends at once.
        if (tick < now) tick += (now - tick) / keepalivePeriod * keepalivePeriod;
    }
}

}  // namespace varux
