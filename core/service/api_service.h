// Client of the management server: one link, requests matched with their replies by key.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/base/pending_replies.h"
#include "core/connection/connection.h"

namespace orvel {

enum class EnvMode { auto_, usaProduct, product, develop, adService };

struct EnvModeInfo {
    EnvMode mode;
    const char* name;
    const char* label;
    int port;
    const char* serverKey;
};

// Values in index order.
const std::array<EnvModeInfo, 5>& envModes();
// Base host of an environment: the build's default, or ORVEL_HOST_<NAME> when set.
std::string envBaseHost(EnvMode mode);
const char* envLabel(EnvMode mode);
EnvMode getEnvByBaseUrl(const std::string& baseUrl);

// The invitation code is a credential: log lines show only its last two characters.
std::string maskToken(const std::string& token);

class ApiService {
  public:
    ApiService(asio::any_io_executor ex, std::string baseUrl);
    ~ApiService();
    ApiService(const ApiService&) = delete;
    ApiService& operator=(const ApiService&) = delete;

    // "bind_dev_by_windows" with the caller's parameters; the reply's parameters, or nothing.
    Awaitable<std::optional<Json>> get(Json params);
    Awaitable<MsCmdPtr> sendMsCmd(MsCmdPtr msg);
    PendingReplyPtr _createRemoteCompleter(CommandKey key, std::chrono::milliseconds timeout);
    void _onMsCmdReceived(const std::string& key, const MsCmdPtr& msg);
    void _onSockedClosed();
    void switchServer(std::string baseUrl);
    bool connectResultTools(const MsCmdPtr& result);

    void addNotifyHandler(const std::string& cmd, std::function<void(const MsCmdPtr&)> handler);
    // Dismisses a toast on display; the screen installs it.
    static std::function<void()>& dismissToast();

    const std::shared_ptr<Connection>& connection() const { return _connection; }
    const std::string& baseUrl() const { return _baseUrl; }
    size_t waiterCount() const { return _waiters.size(); }

  private:
    asio::any_io_executor _ex;
    std::shared_ptr<Connection> _connection;
    PendingReplies<CommandKey> _waiters;
    std::string _baseUrl;
    int _port = kApiServerPort;
    std::map<std::string, std::vector<std::function<void(const MsCmdPtr&)>>> _notifyHandlers;
};

}  // namespace orvel
