/*
 * Runs the management-side simulator: it parses --token rules, accepts links, decodes text frames
 * and answers bind requests from the first rule whose code matches the request's token. Each
 * accepted link gets its own _serve coroutine. The server keeps only weak pointers to links, so
 * stop can close those still alive. Silent mode turns off replies and heartbeats. holdBind leaves
 * the first N bind requests unanswered, counted across all links.
 */
#include "sim_mgmt.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <charconv>
#include <stdexcept>

namespace orvel::sim {

using asio::experimental::as_tuple;

// The forms are tried in order: expired, redirect:HOST, code:N, then XID@DEVICE_ADDR. For example,
// "ab=x1@dev" splits at the first '=' into code ab, then at the last '@' into xid x1 and
// deviceAddr dev. An empty code or an empty right side is rejected.
std::optional<TokenRule> parseTokenRule(const std::string& text, std::string& error) {
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
        error =
            "--token wants CODE=XID@DEVICE_ADDR, CODE=redirect:HOST, CODE=expired or "
            "CODE=code:N, got \"" +
            text + "\"";
        return std::nullopt;
    }
    TokenRule rule;
    rule.code = text.substr(0, eq);
    std::string what = text.substr(eq + 1);
    if (what == "expired") {
        rule.kind = TokenRule::Kind::expired;
    } else if (what.rfind("redirect:", 0) == 0) {
        rule.kind = TokenRule::Kind::redirect;
        // 9 is the length of "redirect:", so the host is everything after the prefix.
        rule.host = what.substr(9);
        if (rule.host.empty()) {
            error = "--token " + text + ": redirect needs a host";
            return std::nullopt;
        }
    } else if (what.rfind("code:", 0) == 0) {
        rule.kind = TokenRule::Kind::code;
        std::string digits = what.substr(5);
        auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), rule.replyCode);
        // from_chars must consume every character, so "code:12x" is rejected.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            error = "--token " + text + ": code needs a whole number";
            return std::nullopt;
        }
    } else {
        // Splitting at the last '@' lets the XID itself contain '@'.
        auto at = what.rfind('@');
        if (at == std::string::npos || at == 0 || at + 1 == what.size()) {
            error = "--token " + text + ": expected XID@DEVICE_ADDR";
            return std::nullopt;
        }
        rule.kind = TokenRule::Kind::bind;
        rule.xid = what.substr(0, at);
        rule.deviceAddr = what.substr(at + 1);
    }
    return rule;
}

Json bindReply(const std::vector<TokenRule>& tokens, const Json& request) {
    Json reply = Json::object();
    // The uuid is echoed back, or sent as an empty string when the request has none.
    reply["uuid"] = request.contains("uuid") ? request["uuid"] : Json("");
    const TokenRule* rule = nullptr;
    if (auto it = request.find("token"); it != request.end() && it->is_string()) {
        // When codes repeat, the earliest rule in the list wins.
        for (const auto& t : tokens) {
            if (t.code == it->get<std::string>()) {
                rule = &t;
                break;
            }
        }
    }
    if (!rule) {
        reply["code"] = kUnknownTokenCode;
        reply["msg"] = "unknown invitation code";
        return reply;
    }
    switch (rule->kind) {
        case TokenRule::Kind::bind:
            reply["code"] = 0;
            reply["xid"] = rule->xid;
            reply["localIp"] = rule->deviceAddr;
            break;
        // Redirect and expired both reply 800; only redirect adds an ip field.
        case TokenRule::Kind::redirect:
            reply["code"] = 800;
            reply["ip"] = rule->host;
            break;
        case TokenRule::Kind::expired:
            reply["code"] = 800;
            break;
        case TokenRule::Kind::code:
            reply["code"] = rule->replyCode;
            break;
    }
    return reply;
}

MgmtServer::MgmtServer(asio::io_context& io, MgmtOptions options)
    : _io(io), _options(std::move(options)), _acceptor(listenOn(io, _options.listen)) {
    // An empty journal path succeeds with journaling off; only a file that fails to open throws.
    if (!_journal.open(_options.journal))
        throw std::runtime_error("cannot open journal " + _options.journal);
    _holdsLeft = _options.holdBind;
}

void MgmtServer::start() {
    _journal.write("listening", {{"address", toText(endpoint())}});
    asio::co_spawn(_io, _accept(), asio::detached);
}

void MgmtServer::stop() {
    std::error_code ec;
    _acceptor.close(ec);
    for (auto& weak : _links)
        if (auto link = weak.lock()) link->close();
    _links.clear();
}

asio::awaitable<void> MgmtServer::_accept() {
    for (;;) {
        auto [ec, socket] = co_await _acceptor.async_accept(as_tuple(asio::use_awaitable));
        if (ec) {
            // A closed acceptor, as left by stop, ends the loop; other accept errors are skipped.
            if (!_acceptor.is_open()) co_return;
            continue;
        }
        auto link = std::make_shared<Link>(std::move(socket));
        // Expired entries are pruned on each accept so the list does not grow with closed links.
        std::erase_if(_links, [](auto& w) { return w.expired(); });
        _links.push_back(link);
        int conn = ++_connections;
        _journal.write("accepted", {{"conn", conn}, {"peer", link->peer()}});
        // Silent mode passes a zero interval, which start treats as no heartbeat.
        link->start(_options.silent ? std::chrono::milliseconds(0) : _options.heartbeat,
                    encodeText("heart"));
        asio::co_spawn(_io, _serve(link, conn), asio::detached);
    }
}

namespace {

// Collects whole frames; the management link carries only small ones.
struct Collect : FrameSink {
    std::vector<std::pair<Frame, Bytes>> frames;
    bool onFrame(const Frame& frame) override {
        // Each frame keeps its own copy of the payload, and _serve repoints frame.payload at that
        // copy before using it.
        Bytes copy(frame.payload.begin(), frame.payload.end());
        frames.emplace_back(frame, std::move(copy));
        return true;
    }
};

}  // namespace

asio::awaitable<void> MgmtServer::_serve(std::shared_ptr<Link> link, int conn) {
    FrameDecoder decoder(1 << 20);
    std::vector<std::uint8_t> buffer(64 * 1024);
    const char* why = "closed by peer";
    while (!link->closed()) {
        auto [ec, n] = co_await link->socket().async_read_some(asio::buffer(buffer),
                                                               as_tuple(asio::use_awaitable));
        if (ec) {
            if (link->closed()) why = "closed by simulator";
            break;
        }
        Collect got;
        auto status = decoder.feed(ByteView(buffer.data(), n), got);
        for (auto& [frame, bytes] : got.frames) {
            frame.payload = ByteView(bytes.data(), bytes.size());
            if (frame.flag != kTextFlag) {
                if (frame.type != kHeartbeatType)
                    _journal.write("ignored", {{"conn", conn}, {"type", frame.type}});
                continue;
            }
            std::string text(frame.text());
            // Heartbeat text frames from the client are dropped without a journal entry.
            if (text.rfind("heart", 0) == 0) continue;
            auto brace = text.find('{');
            std::string head = text.substr(0, brace);
            // Text before the first brace is the head; the rest is parsed without throwing. A
            // missing brace or bad JSON gives a value that is not an object, so the frame is
            // journaled as ignored.
            Json request =
                Json::parse(brace == std::string::npos ? "" : text.substr(brace), nullptr, false);
            if (head != kBindHead || !request.is_object()) {
                _journal.write("ignored", {{"conn", conn}, {"text", text}});
                continue;
            }
            _journal.write("request", {{"conn", conn}, {"body", request}});
            // Silent mode still journals the request but never answers it and does not use up
            // holdBind.
            if (_options.silent) continue;
            if (_holdsLeft > 0) {
                --_holdsLeft;
                _journal.write("hold", {{"conn", conn}, {"moment", "bind"}});
                continue;
            }
            Json reply = bindReply(_options.tokens, request);
            _journal.write("reply", {{"conn", conn}, {"body", reply}});
            link->send(encodeText(std::string(kBindHead) + reply.dump()));
        }
        // Frames decoded before a bad flag or length are still handled above; only after that is
        // the link closed.
        if (status == FrameDecoder::Status::badFlag || status == FrameDecoder::Status::badLength) {
            why = status == FrameDecoder::Status::badFlag ? "bad flag" : "bad length";
            link->close();
            break;
        }
    }
    // Calling close again does nothing, because close returns early once _closed is set.
    link->close();
    _journal.write("closed", {{"conn", conn}, {"why", why}});
}

}  // namespace orvel::sim
