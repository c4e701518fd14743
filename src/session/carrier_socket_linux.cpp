#include "session/carrier_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace varux {

void limitUnacknowledgedTime(CarrierSocket& socket, std::chrono::milliseconds limit) {
    // A failure leaves TCP's own retransmission limit (about 15 minutes) in force.
    unsigned int ms = static_cast<unsigned int>(limit.count());
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

void shutDownFromAnyThread(CarrierSocket::native_handle_type handle) { (void)::shutdown(handle, SHUT_RDWR); }

}  // namespace varux
