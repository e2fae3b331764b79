// Shared fixture of the upload engine tests: fresh engine state per test, shortened time limits,
// and every event on handlerController collected.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/upload/utils.h"
#include "tests/support/loop.h"
#include "tests/support/scripted_peers.h"

namespace orvel::test {

// Content that differs at every offset, so a byte in the wrong place shows.
inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed + i / 251);
    return b;
}

inline void writeFile(const std::filesystem::path& p, const Bytes& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
}

using namespace std::chrono_literals;

inline Bytes replyText(const std::string& head, const Json& params) {
    MsCmd m(-1, head);
    m._isBin = false;
    m.params = params;
    return m.asUTF8Bytes(kFlagText);
}

// A management server whose answer to each bind request is made by `answer` (nullopt: silence).
class MgmtPeer : public ScriptedPeer {
  public:
    MgmtPeer(asio::io_context& io, const std::string& address,
             std::function<std::optional<Json>(const MsCmdPtr&)> answer)
        : ScriptedPeer(io, address, kApiServerPort) {
        script = [answer](ScriptedPeer& p, size_t client, const MsCmdPtr& msg) {
            if (msg->head != "bind_dev_by_windows") return;
            auto reply = answer(msg);
            if (!reply) return;
            Json body = Json::object();
            body["uuid"] = *msg->getParam("uuid");
            for (auto it = reply->begin(); it != reply->end(); ++it) body[it.key()] = it.value();
            p.peer.send(client, replyText("bind_dev_by_windows", body));
        };
    }
};

class UtilsTest : public LoopTest {
  protected:
    void SetUp() override {
        LoopTest::SetUp();
        Utils::reset();
        timing().apiReplyTimeout = 400ms;
        timing().deviceReplyTimeout = 400ms;
        timing().connectPollInterval = 20ms;
        listenEvents();
    }
    void TearDown() override {
        Utils::reset();
        LoopTest::TearDown();
    }

    void listenEvents() {
        Utils::handlerController().listen([this](const UploadEvent& e) { events.push_back(e); });
    }
    template <class T>
    std::vector<T> eventsOf() const {
        std::vector<T> out;
        for (const auto& e : events) {
            if (const T* v = std::get_if<T>(&e)) out.push_back(*v);
        }
        return out;
    }

    // Binds through a management peer that sends the device at deviceAddr.
    Json bind(const std::string& mgmtAddr, const std::string& deviceAddr,
              const std::string& xid = "XID-1") {
        MgmtPeer mgmt(io, mgmtAddr, [&](const MsCmdPtr&) {
            return std::optional<Json>(Json{{"code", 0}, {"xid", xid}, {"localIp", deviceAddr}});
        });
        return run(Utils::connectDeviceByShareToken(mgmtAddr, "code-1"));
    }

    std::vector<UploadEvent> events;
};

}  // namespace orvel::test
