// Binding a device by its invitation code, as the screen and orvel-upload both do it: ask the
// management server, follow its redirections to another server (a bounded number of times) and
// end in one outcome.
#pragma once

#include <functional>
#include <string>

#include "core/base/async.h"
#include "core/protocol/mscmd.h"

namespace orvel {

// More redirections than this in one attempt end it as a failure: two servers naming each other
// must not keep the user waiting for ever.
constexpr int kMaxServerRedirects = 5;

// One question to a management server: the engine's outcome map, whose first key names it.
using BindConnector = std::function<Awaitable<Json>(std::string server, std::string code)>;
// The upload engine's own connect step.
BindConnector engineConnector();

enum class BindOutcome { connectSuccess, connectFail, tokenExpired, undefineErr };

struct BindResult {
    BindOutcome outcome = BindOutcome::undefineErr;
    std::string key;      // the outcome map's first key, as the engine named it
    std::string message;  // the text under it, for the user
    std::string xid, ip;  // the bound device, on success
    int redirects = 0;    // redirections followed
    bool ok() const { return outcome == BindOutcome::connectSuccess; }
};

// Reads an outcome map as the screen reads it; anything it does not know is an undefineErr.
// A newIp outcome is not final and reads as undefineErr too.
BindResult bindResultOf(const Json& outcome);

// Asks `server` (empty: the configured one) to bind `code`, sent exactly as given, following
// redirections. A connector that fails with an error ends as undefineErr; the error is logged.
Awaitable<BindResult> bindByCode(std::string code, std::string server = {},
                                 BindConnector connect = engineConnector());

}  // namespace orvel
