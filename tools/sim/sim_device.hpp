// The device simulator: follows the device's side of the upload protocol, stores what it gets
// (or only counts it), and can misbehave in repeatable ways so the client's recovery is testable.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim_journal.hpp"
#include "sim_link.hpp"

namespace orvel::sim {

struct DeviceOptions {
    asio::ip::tcp::endpoint listen;
    std::filesystem::path out;
    bool sink = false;                        // count content, keep none
    std::int64_t dropAfter = 0;               // 0: never drop
    int dropTimes = 1;                        // drops left over the device's life
    std::chrono::milliseconds delayReply{0};  // before every reply and confirmation
    int loseConfirm = 0;                      // first K confirmations are not sent
    std::int32_t wrongType = 0;               // reply type for the first wrongTimes uploads
    int wrongTimes = 0;
    std::optional<std::int32_t> sessionStartReply;  // reply type to 1009 instead of 0
    int badBreakPoint = 0;                  // first K 1000 replies carry breakPoint as a text
    std::int64_t overBreakPoint = -1;       // >= 0: every 1000 reply claims fileSize + N held
    std::chrono::milliseconds noise{0};     // progress messages for an unknown file this often
    bool closeOnAccept = false;             // every link is closed as soon as it is accepted
    bool forgetOnDrop = false;              // a drop also discards what was held of the file
    std::filesystem::path holdUploadReply;  // replies to 1000 wait until this file exists
    // Once over the device's life, the link goes silent (nothing more read or answered) at a
    // chosen moment, so a test can stop the client exactly there.
    std::int64_t holdContent = 0;  // > 0: when a file's content on one link reaches N bytes
    bool holdConfirm = false;      // when a file is whole, before its confirmation
    bool holdSessionEnd = false;   // when the session end arrives, before its answer
    std::chrono::milliseconds heartbeat{20000};
    std::string journal;
};

// Folder a file kind is kept in; empty for a kind the device does not know.
std::string kindFolder(std::int64_t type);

class DeviceConnection;

class DeviceServer {
  public:
    // Binds at once (throws std::system_error when the address is unusable).
    DeviceServer(asio::io_context& io, DeviceOptions options);
    void start();
    void stop();
    asio::ip::tcp::endpoint endpoint() const { return _acceptor.local_endpoint(); }
    const DeviceOptions& options() const { return _options; }

  private:
    friend class DeviceConnection;
    asio::awaitable<void> _accept();
    // Bytes held of a stored file (from disk, or from memory in sink mode).
    std::int64_t _held(const std::string& rel);

    asio::io_context& _io;
    DeviceOptions _options;
    asio::ip::tcp::acceptor _acceptor;
    Journal _journal;
    std::vector<std::weak_ptr<DeviceConnection>> _conns;
    // Entries stay where they are as the table grows: a connection keeps a pointer to its file's.
    std::unordered_map<std::string, std::int64_t> _sinkHeld;
    int _connections = 0;
    int _dropsLeft = 0;
    int _confirmsToLose = 0;
    int _wrongLeft = 0;
    int _badBreakPointsLeft = 0;
    bool _holdContent = false, _holdConfirm = false, _holdSessionEnd = false;  // still to come
};

}  // namespace orvel::sim
