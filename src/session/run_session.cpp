#include "core/app_state.h"
#include "session/session.h"

namespace varux {

// The session sequence arrives with the session work; until then every session fails at once.
Result<void> appState::runSession(std::stop_token, const std::shared_ptr<vpnSession>&, const std::string&,
                                  const std::string&, const std::string&) {
    return fail("session sequence not built yet");
}

}  // namespace varux
