// Command line of orvel-sim. Parsing is separate from running so bad usage is testable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim_batch.hpp"
#include "sim_device.hpp"
#include "sim_mgmt.hpp"

namespace orvel::sim {

inline constexpr std::uint16_t kMgmtPort = 8083;
inline constexpr std::uint16_t kDevicePort = 8081;

// ADDR, ADDR:PORT or [V6]:PORT; the port defaults to the peer's fixed one.
std::optional<asio::ip::tcp::endpoint> parseEndpoint(const std::string& text,
                                                     std::uint16_t defaultPort, std::string& error);

struct DemoOptions {
    std::filesystem::path dir = "orvel-demo";
    std::string mgmt = "127.0.0.1";
    std::string device = "127.0.0.1";
    std::string code = "123456";
};

// Each returns an empty text on success, otherwise the message for the user.
std::string parseMgmtArgs(const std::vector<std::string>& args, MgmtOptions& out);
std::string parseDeviceArgs(const std::vector<std::string>& args, DeviceOptions& out);
std::string parseBatchArgs(const std::vector<std::string>& args, BatchOptions& out);
std::string parseDemoArgs(const std::vector<std::string>& args, DemoOptions& out);

extern const char kUsage[];

}  // namespace orvel::sim
