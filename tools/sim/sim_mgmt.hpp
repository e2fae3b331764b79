// The management-server simulator: answers "bind_dev_by_windows" by the invitation codes it
// was given, and keeps the link alive with text heartbeats.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_journal.hpp"
#include "sim_link.hpp"

namespace orvel::sim {

inline constexpr char kBindHead[] = "bind_dev_by_windows";
inline constexpr int kUnknownTokenCode = 404;

struct TokenRule {
    enum class Kind { bind, redirect, expired, code };
    std::string code;
    Kind kind = Kind::bind;
    std::string xid;         // bind
    std::string deviceAddr;  // bind: the device's address as `localIp`
    std::string host;        // redirect
    int replyCode = 0;       // code
};

// Parses CODE=XID@DEVICE_ADDR, CODE=redirect:HOST, CODE=expired or CODE=code:N.
std::optional<TokenRule> parseTokenRule(const std::string& text, std::string& error);

struct MgmtOptions {
    asio::ip::tcp::endpoint listen;
    std::vector<TokenRule> tokens;
    bool silent = false;  // reads everything, sends nothing at all
    int holdBind = 0;     // the first K bind requests are never answered
    std::chrono::milliseconds heartbeat{20000};
    std::string journal;
};

// The reply to one bind request's JSON object; the head is added by the caller.
Json bindReply(const std::vector<TokenRule>& tokens, const Json& request);

class MgmtServer {
  public:
    // Binds at once (throws std::system_error when the address is unusable).
    MgmtServer(asio::io_context& io, MgmtOptions options);
    void start();
    void stop();
    asio::ip::tcp::endpoint endpoint() const { return _acceptor.local_endpoint(); }

  private:
    asio::awaitable<void> _accept();
    asio::awaitable<void> _serve(std::shared_ptr<Link> link, int conn);

    asio::io_context& _io;
    MgmtOptions _options;
    asio::ip::tcp::acceptor _acceptor;
    Journal _journal;
    std::vector<std::weak_ptr<Link>> _links;
    int _connections = 0;
    int _holdsLeft = 0;
};

}  // namespace orvel::sim
