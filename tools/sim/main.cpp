// orvel-sim: management-server and device simulators, and a sample batch, for tests and demos.
#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim_cli.hpp"

using namespace orvel::sim;

namespace {

// Dispatches the first argument to one of four commands. mgmt and device parse options, build a
// server on a single-threaded io_context, start it, print a "listening" line and flush it, then
// run until SIGINT or SIGTERM. batch only generates files. demo derives both servers' options from
// its own, makes a sample batch when none exists, and runs both servers on one loop. Every failure
// returns 1 after a message; usage errors also print kUsage, and usageError returns 1 so callers
// can return it directly.
int usageError(const std::string& message) {
    std::cerr << "orvel-sim: " << message << "\n" << kUsage;
    return 1;
}

// Runs the loop until SIGINT or SIGTERM; the servers are stopped so the loop drains.
template <typename... Servers>
void runUntilSignal(asio::io_context& io, Servers&... servers) {
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler stops servers only when the wait completed without an error; the fold calls stop
    // on each server in turn.
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) (servers.stop(), ...);
    });
    io.run();
}

int runMgmt(const std::vector<std::string>& args) {
    MgmtOptions options;
    if (auto error = parseMgmtArgs(args, options); !error.empty()) return usageError(error);
    // A concurrency hint of 1, since the loop runs on this thread alone.
    asio::io_context io(1);
    try {
        MgmtServer server(io, options);
        server.start();
        std::printf("orvel-sim mgmt: listening on %s (%zu codes%s)\n",
                    toText(server.endpoint()).c_str(), options.tokens.size(),
                    options.silent ? ", silent" : "");
        // Stdout sent to a log file is block-buffered; without the flush the "listening" line that
        // tests wait for would not reach the file.
        std::fflush(stdout);
        runUntilSignal(io, server);
    } catch (const std::exception& e) {
        std::cerr << "orvel-sim mgmt: cannot listen on " << toText(options.listen) << ": "
                  << e.what() << "\n";
        return 1;
    }
    return 0;
}

int runDevice(const std::vector<std::string>& args) {
    DeviceOptions options;
    if (auto error = parseDeviceArgs(args, options); !error.empty()) return usageError(error);
    // A sink keeps no content, so it needs no output directory.
    if (!options.sink) {
        std::error_code ec;
        std::filesystem::create_directories(options.out, ec);
        if (ec) {
            std::cerr << "orvel-sim device: cannot create " << options.out << ": " << ec.message()
                      << "\n";
            return 1;
        }
    }
    asio::io_context io(1);
    try {
        DeviceServer server(io, options);
        server.start();
        std::printf("orvel-sim device: listening on %s, %s\n", toText(server.endpoint()).c_str(),
                    options.sink ? "sink (content counted, not kept)"
                                 : ("storing under " + options.out.string()).c_str());
        std::fflush(stdout);
        runUntilSignal(io, server);
    } catch (const std::exception& e) {
        std::cerr << "orvel-sim device: cannot listen on " << toText(options.listen) << ": "
                  << e.what() << "\n";
        return 1;
    }
    return 0;
}

int runBatch(const std::vector<std::string>& args) {
    BatchOptions options;
    if (auto error = parseBatchArgs(args, options); !error.empty()) return usageError(error);
    std::string error;
    if (!generateBatch(options, error)) {
        std::cerr << "orvel-sim batch: " << error << "\n";
        return 1;
    }
    std::printf("orvel-sim batch: pictures %d, videos %d, in %s\n", options.pictures,
                options.videos, options.out.c_str());
    return 0;
}

int runDemo(const std::vector<std::string>& args) {
    DemoOptions demo;
    if (auto error = parseDemoArgs(args, demo); !error.empty()) return usageError(error);
    std::string error;
    MgmtOptions mgmt;
    DeviceOptions device;
    mgmt.listen = *parseEndpoint(demo.mgmt, kMgmtPort, error);
    device.listen = *parseEndpoint(demo.device, kDevicePort, error);
    device.out = demo.dir / "device";
    // The client always dials the device's fixed port, so only the address goes into the answer.
    TokenRule rule;
    rule.code = demo.code;
    rule.xid = "orvel-demo-device";
    // The answer carries only the address; the port is dropped.
    rule.deviceAddr = device.listen.address().to_string();
    mgmt.tokens.push_back(rule);

    BatchOptions batch;
    batch.out = demo.dir / "batch";
    batch.unicode = true;
    std::error_code ec;
    // An existing batch directory is reused as it stands.
    if (!std::filesystem::exists(batch.out)) {
        // Made aside and renamed, so an interrupted run never leaves a half batch to reuse.
        std::printf("orvel-sim demo: making a sample batch in %s ...\n", batch.out.c_str());
        std::fflush(stdout);
        BatchOptions part = batch;
        part.out += ".part";
        // Clears a leftover .part from an earlier interrupted run; a failure here is ignored
        // through ec.
        std::filesystem::remove_all(part.out, ec);
        if (!generateBatch(part, error)) {
            std::cerr << "orvel-sim demo: " << error << "\n";
            return 1;
        }
        std::filesystem::rename(part.out, batch.out, ec);
        if (ec) {
            std::cerr << "orvel-sim demo: cannot move the batch into place: " << ec.message()
                      << "\n";
            return 1;
        }
    }
    // A failure here is ignored through ec.
    std::filesystem::create_directories(device.out, ec);
    asio::io_context io(1);
    try {
        MgmtServer mgmtServer(io, mgmt);
        DeviceServer deviceServer(io, device);
        mgmtServer.start();
        deviceServer.start();
        std::printf(
            "orvel-sim demo: ready\n"
            "  code to type:       %s\n"
            "  management server:  %s (point ORVEL_HOST_AUTO=%s at it)\n"
            "  device:             %s, storing under %s\n"
            "  batch to upload:    %s\n"
            "Press Ctrl-C to stop.\n",
            demo.code.c_str(), toText(mgmtServer.endpoint()).c_str(),
            mgmtServer.endpoint().address().to_string().c_str(),
            toText(deviceServer.endpoint()).c_str(), device.out.c_str(), batch.out.c_str());
        std::fflush(stdout);
        // Both servers share one loop, and the signal stops both, so run returns only after both
        // are stopped.
        runUntilSignal(io, mgmtServer, deviceServer);
    } catch (const std::exception& e) {
        std::cerr << "orvel-sim demo: cannot listen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usageError("missing command");
    std::string command = argv[1];
    // args excludes the program name and the command.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "mgmt") return runMgmt(args);
    if (command == "device") return runDevice(args);
    if (command == "batch") return runBatch(args);
    if (command == "demo") return runDemo(args);
    return usageError("unknown command \"" + command + "\"");
}
