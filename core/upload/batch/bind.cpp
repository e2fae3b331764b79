/*
 * Turns a management server's outcome map into a BindResult and runs the bind loop. bindByCode
 * asks the connector, follows each newIp answer by switching servers until kMaxServerRedirects is
 * exceeded, and passes any other answer to bindResultOf. A thrown connector error and an unknown
 * key both end as undefineErr, and redirects records how many redirections were followed.
 */
#include "core/upload/batch/bind.h"

#include "core/base/print.h"
#include "core/protocol/mscmd.h"
#include "core/upload/utils.h"

namespace orvel {

namespace {

constexpr const char* kUndefineError = "undefine error";
constexpr const char* kNoNetwork = "there is no network ";

// Strings are taken as they are; any other value is rendered by jsonToLogText.
std::string textOf(const Json& value) {
    return value.is_string() ? value.get<std::string>() : jsonToLogText(value);
}

BindResult failed(BindOutcome outcome, const char* key, const char* message) {
    BindResult r;
    r.outcome = outcome;
    r.key = key;
    r.message = message;
    return r;
}

}  // namespace

BindConnector engineConnector() {
    return &Utils::connectDeviceByShareToken;
}

// Only the first entry in the Json's iteration order decides the outcome; xid and ip are read from
// their own keys on success, and a missing one stays empty.
BindResult bindResultOf(const Json& outcome) {
    if (!outcome.is_object() || outcome.empty())
        return failed(BindOutcome::undefineErr, "undefineErr", kUndefineError);
    BindResult r;
    r.key = outcome.begin().key();
    r.message = textOf(outcome.begin().value());
    if (r.key == "connectSuccess") {
        r.outcome = BindOutcome::connectSuccess;
        r.xid = outcome.contains("xid") ? textOf(outcome["xid"]) : "";
        r.ip = outcome.contains("ip") ? textOf(outcome["ip"]) : "";
    } else if (r.key == "connectFail") {
        r.outcome = BindOutcome::connectFail;
    } else if (r.key == "tokenExpired") {
        r.outcome = BindOutcome::tokenExpired;
    } else if (r.key == "undefineErr") {
        r.outcome = BindOutcome::undefineErr;
    } else {
        // An unknown key, newIp included, is replaced entirely, so neither the key nor the message
        // carries the server's text.
        return failed(BindOutcome::undefineErr, "undefineErr", kUndefineError);
    }
    return r;
}

Awaitable<BindResult> bindByCode(std::string code, std::string server, BindConnector connect) {
    for (int redirects = 0;; ++redirects) {
        Json outcome;
        try {
            outcome = co_await connect(server, code);
        } catch (...) {
            // The failure goes to the log; the caller must not be left waiting.
            reportUncaught(std::current_exception());
            BindResult r = failed(BindOutcome::undefineErr, "undefineErr", kUndefineError);
            r.redirects = redirects;
            co_return r;
        }
        if (outcome.is_object() && !outcome.empty() && outcome.begin().key() == "newIp") {
            // With the limit at 5, the sixth newIp answer arrives at redirects 5 and ends as
            // connectFail with redirects 5.
            if (redirects + 1 > kMaxServerRedirects) {
                logPrint("管理服务器重定向次数过多, 停止连接: " + std::to_string(redirects + 1) +
                         " ===========");
                BindResult r = failed(BindOutcome::connectFail, "connectFail", kNoNetwork);
                r.redirects = redirects;
                co_return r;
            }
            // The next server is the value under newIp; the code is sent again unchanged.
            server = textOf(outcome.begin().value());
            continue;
        }
        BindResult r = bindResultOf(outcome);
        r.redirects = redirects;
        co_return r;
    }
}

}  // namespace orvel
