/*
 * Runs the session's carrier, plain TCP or TLS, as coroutines over one non-blocking socket with a
 * single deadline. The constructor makes the socket non-blocking and, for TLS, moves the existing
 * OpenSSL session onto a memory BIO: TLS reads records from the cipherIn window and writes records
 * into cipherOut, and the coroutines move bytes between those buffers and the socket themselves.
 * Each socket operation is tried at once and awaits readiness only on would-block. setDeadline
 * arms a timer that sets timedOut and cancels pending waits; every loop checks timedOut, so after
 * expiry each call fails with the time-out text until a new deadline is set.
 */
#include "session/carrier_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "transport/net_text.h"

namespace varux {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// Awaited operations hand back their error_code in a tuple instead of throwing.
constexpr auto useTuple = net::as_tuple(net::use_awaitable);
// Starting size of the inbound record buffer; readTls reads into whatever is free after inEnd.
constexpr std::size_t cipherReadSize = 256 * 1024;
constexpr char timeoutText[] = "i/o timeout";

// Non-blocking read_some and write_some report "no data now" with either code, depending on the
// platform.
bool wouldBlock(const error_code& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

// Takes the oldest queued OpenSSL error and clears the queue, so it cannot be blamed on a later
// call; with an empty queue the SSL_get_error code is reported instead.
Error tlsError(int code) {
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err != 0) {
        const char* reason = ERR_reason_error_string(err);
        return Error(std::string("tls: ") + (reason != nullptr ? reason : "error " + std::to_string(err)));
    }
    return Error("tls: error " + std::to_string(code));
}

}  // namespace

struct carrierStream::impl {
    // sock refers into transport, which is declared first and so is built first; the reference
    // lives as long as impl.
    explicit impl(Transport t)
        : transport(std::move(t)),
          sock(std::visit([](auto& s) -> CarrierSocket& { return boost::beast::get_lowest_layer(s).socket(); },
                          transport)),
          timer(sock.get_executor()) {
        error_code ignored;
        // readSocket and writeSocket call read_some and write_some directly and fall back to
        // async_wait only on would-block, which needs non-blocking mode.
        sock.non_blocking(true, ignored);
        if (auto* tls = std::get_if<TlsStream>(&transport)) adoptTls(tls->native_handle());
    }

    Transport transport;
    CarrierSocket& sock;
    net::steady_timer timer;
    bool timedOut = false;

    // TLS only: the records read but not yet taken by TLS, and those TLS wrote but the
    // socket has not taken yet. TLS reads and writes them through the memory link below.
    SSL* ssl = nullptr;
    std::vector<std::uint8_t> cipherIn;
    // cipherIn[inStart, inEnd) holds received records that TLS has not consumed yet.
    std::size_t inStart = 0, inEnd = 0;
    std::vector<std::uint8_t> cipherOut;

    // TLS keeps its state; only the transport under it changes, from Asio's pair of
    // buffers to ours. Records already in Asio's buffer come along.
    void adoptTls(SSL* s) {
        ssl = s;
        cipherIn.resize(cipherReadSize);
        BIO* old = SSL_get_rbio(ssl);
        // Records Asio already buffered in the old read BIO are copied out, doubling cipherIn when
        // it fills, before that BIO is replaced.
        while (BIO_ctrl_pending(old) > 0) {
            if (inEnd == cipherIn.size()) cipherIn.resize(cipherIn.size() * 2);
            int n = BIO_read(old, cipherIn.data() + inEnd, static_cast<int>(cipherIn.size() - inEnd));
            if (n <= 0) break;
            inEnd += static_cast<std::size_t>(n);
        }
        BIO* ours = BIO_new(memoryLink());
        BIO_set_data(ours, this);
        BIO_set_init(ours, 1);
        // The same BIO serves both directions, so every TLS read and write goes through the
        // callbacks below.
        SSL_set_bio(ssl, ours, ours);  // frees Asio's end of its pair; the other end stays Asio's
    }

    static BIO_METHOD* memoryLink() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varux carrier");
            // Returning -1 with the retry flag set makes SSL_read_ex report SSL_ERROR_WANT_READ,
            // which decryptAtHand treats as needing more records.
            BIO_meth_set_read(m, [](BIO* b, char* out, int len) -> int {
                auto* self = static_cast<impl*>(BIO_get_data(b));
                BIO_clear_retry_flags(b);
                std::size_t n = std::min(self->inEnd - self->inStart, static_cast<std::size_t>(len));
                if (n == 0) {
                    BIO_set_retry_read(b);
                    return -1;
                }
                std::memcpy(out, self->cipherIn.data() + self->inStart, n);
                self->inStart += n;
                return static_cast<int>(n);
            });
            // Never fails or blocks: records queue in cipherOut until writeTls sends them.
            BIO_meth_set_write(m, [](BIO* b, const char* in, int len) -> int {
                auto* self = static_cast<impl*>(BIO_get_data(b));
                BIO_clear_retry_flags(b);
                self->cipherOut.insert(self->cipherOut.end(), in, in + len);
                return len;
            });
            // Flush succeeds as a no-op because sending happens in writeTls; every other control
            // returns 0.
            BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
            return m;
        }();
        return method;
    }

    Error failure(const error_code& ec) {
        // An expired deadline cancels the socket, so the resulting abort error is reported as the
        // time-out instead.
        if (timedOut) return Error(timeoutText);
        return Error(netErrorText(ec));
    }

    // Waits until the socket is ready for what w names, or the deadline passes.
    net::awaitable<Result<void>> waitFor(net::socket_base::wait_type w) {
        if (timedOut) co_return fail(timeoutText);
        auto [ec] = co_await sock.async_wait(w, useTuple);
        // timedOut is checked again because the timer may fire while the wait is completing.
        if (ec || timedOut) co_return fail(failure(ec));
        co_return Result<void>{};
    }

    net::awaitable<Result<std::size_t>> readSocket(std::span<std::uint8_t> into) {
        for (;;) {
            if (timedOut) co_return fail(timeoutText);
            error_code ec;
            std::size_t n = sock.read_some(net::buffer(into.data(), into.size()), ec);
            if (!ec) co_return n;
            if (!wouldBlock(ec)) co_return fail(failure(ec));
            if (auto ready = co_await waitFor(net::socket_base::wait_read); !ready) co_return fail(ready.error());
        }
    }

    net::awaitable<Result<void>> writeSocket(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            if (timedOut) co_return fail(timeoutText);
            error_code ec;
            std::size_t n = sock.write_some(net::buffer(bytes.data(), bytes.size()), ec);
            if (!ec) {
                bytes = bytes.subspan(n);
            } else if (!wouldBlock(ec)) {
                co_return fail(failure(ec));
            } else if (auto ready = co_await waitFor(net::socket_base::wait_write); !ready) {
                co_return fail(ready.error());
            }
        }
        co_return Result<void>{};
    }

    // Plaintext from the records at hand; 0 when TLS needs more records first.
    Result<std::size_t> decryptAtHand(std::span<std::uint8_t> into) {
        std::size_t got = 0;
        while (got < into.size()) {
            std::size_t n = 0;
            int r = SSL_read_ex(ssl, into.data() + got, into.size() - got, &n);
            if (r == 1) {
                got += n;
                continue;
            }
            int code = SSL_get_error(ssl, r);
            if (code == SSL_ERROR_WANT_READ) break;
            if (got > 0) break;  // the next read reports it
            if (code == SSL_ERROR_ZERO_RETURN) return fail(netErrorText(net::error::eof));
            return fail(tlsError(code));
        }
        return got;
    }

    net::awaitable<Result<std::size_t>> readTls(std::span<std::uint8_t> into) {
        for (;;) {
            auto got = decryptAtHand(into);
            if (!got || *got > 0) co_return got;
            // With everything consumed, reading starts again at the front, so the whole buffer is
            // free.
            if (inStart == inEnd) inStart = inEnd = 0;
            // Unread bytes move to the front only when no tail is left; for example, inStart
            // 200000 and inEnd 262144 move 62144 bytes and free 200000.
            if (inEnd == cipherIn.size()) {
                std::memmove(cipherIn.data(), cipherIn.data() + inStart, inEnd - inStart);
                inEnd -= inStart;
                inStart = 0;
            }
            auto n = co_await readSocket(std::span(cipherIn).subspan(inEnd));
            if (!n) co_return fail(n.error());
            // Zero bytes from the socket loop back to decryptAtHand; the socket signals end of
            // stream as an error, not as zero.
            inEnd += *n;
        }
    }

    // Also sends what TLS wrote on its own while reading (a key update's answer).
    net::awaitable<Result<void>> writeTls(std::span<const std::uint8_t> bytes) {
        // TLS may take a part at a time (Asio asked it to), a record or a few per call.
        while (!bytes.empty()) {
            std::size_t written = 0;
            if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1) {
                co_return fail(tlsError(SSL_get_error(ssl, 0)));
            }
            bytes = bytes.subspan(written);
        }
        // Taken whole, so that a reader's additions meanwhile go out in the same loop.
        while (!cipherOut.empty()) {
            std::vector<std::uint8_t> out;
            out.swap(cipherOut);
            auto sent = co_await writeSocket(out);
            // When no reader added records during the await, the drained vector is cleared and
            // swapped back.
            if (cipherOut.empty()) {
                out.clear();
                out.swap(cipherOut);  // keeps the capacity for the next batch
            }
            if (!sent) co_return sent;
        }
        co_return Result<void>{};
    }
};

carrierStream::carrierStream(Transport transport) : impl_(std::make_unique<impl>(std::move(transport))) {}

carrierStream::~carrierStream() = default;

net::awaitable<Result<std::size_t>> carrierStream::readSome(std::span<std::uint8_t> into) {
    // ssl is set only when the transport was TLS at construction.
    if (impl_->ssl != nullptr) co_return co_await impl_->readTls(into);
    co_return co_await impl_->readSocket(into);
}

net::awaitable<Result<void>> carrierStream::writeAll(std::span<const std::uint8_t> bytes) {
    if (impl_->ssl != nullptr) co_return co_await impl_->writeTls(bytes);
    co_return co_await impl_->writeSocket(bytes);
}

void carrierStream::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // A cancelled wait's handler receives an error and returns without touching timedOut.
    impl_->timer.cancel();
    impl_->timedOut = false;
    if (!deadline) return;
    impl_->timer.expires_at(*deadline);
    // Cancelling the socket makes pending async_wait calls finish with an abort error, which
    // failure() reports as the time-out.
    impl_->timer.async_wait([state = impl_.get()](error_code ec) {
        if (ec) return;
        state->timedOut = true;
        error_code ignored;
        state->sock.cancel(ignored);
    });
}

CarrierSocket& carrierStream::socket() { return impl_->sock; }

void carrierStream::close() {
    // The timer goes first, so its handler cannot run against a socket that is being closed.
    impl_->timer.cancel();
    error_code ignored;
    // Closing wakes every pending wait on the socket with an error.
    impl_->sock.close(ignored);
}

}  // namespace varux
