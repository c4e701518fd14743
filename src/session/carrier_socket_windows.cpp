#include "session/carrier_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace varux {
namespace {
// The option's number in the Windows SDK; mingw-w64's headers do not name it.
constexpr int tcpMaxRetransmitTime = 5;
}  // namespace

void limitUnacknowledgedTime(CarrierSocket& socket, std::chrono::milliseconds limit) {
    // It counts whole seconds of retransmission.
    DWORD seconds = static_cast<DWORD>(std::chrono::ceil<std::chrono::seconds>(limit).count());
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, tcpMaxRetransmitTime, reinterpret_cast<const char*>(&seconds),
                       sizeof seconds);
}

void shutDownFromAnyThread(CarrierSocket::native_handle_type handle) { (void)::shutdown(handle, SD_BOTH); }

}  // namespace varux
