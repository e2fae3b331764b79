// Loopback peers that decode what the client sends and answer through a script: a device on
// 8081 and a management server on 8083.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/protocol/frame_reader.h"
#include "tests/support/peer.h"

namespace orvel::test {

class ScriptedPeer {
  public:
    struct Received {
        size_t client;
        MsCmdPtr msg;
    };
    // Return true when the script handled the frame itself.
    using Script = std::function<void(ScriptedPeer&, size_t client, const MsCmdPtr& msg)>;

    ScriptedPeer(asio::io_context& io, const std::string& address, uint16_t port)
        : peer(io, address, port) {
        peer.onData = [this](size_t client) { drain(client); };
    }

    void sendFrame(size_t client, const MsCmd& msg, int32_t flag) {
        peer.send(client, msg.asUTF8Bytes(flag));
    }

    // Reply to a command of the device link: binary frame with command id.
    void reply(size_t client, int64_t type, int64_t cmdId, const Json& body = Json()) {
        MsCmd m(type, "", cmdId);
        if (!body.is_null()) {
            const std::string text = body.dump();
            m.binData = Bytes(text.begin(), text.end());
        }
        sendFrame(client, m, kFlagBinWithId);
    }

    // A file-progress message (1002..1007) naming a file id in bytes 4..7.
    void fileMessage(size_t client, int64_t type, int64_t fileId) {
        MsCmd m(type, "", -1, Bytes(8, 0));
        MsCmd::_intToByteList(fileId, m.binData->data() + 4);
        sendFrame(client, m, kFlagBin);
    }

    std::vector<MsCmdPtr> ofType(int64_t type) const {
        std::vector<MsCmdPtr> out;
        for (const auto& r : received) {
            if (r.msg->type == type) out.push_back(r.msg);
        }
        return out;
    }

    TestPeer peer;
    Script script;
    std::vector<Received> received;

  private:
    void drain(size_t client) {
        auto& reader = readers_[client];
        auto& data = peer.clients[client]->received;
        std::vector<Received> fresh;
        reader.feed(data, [&](const std::string&, const MsCmdPtr& m) {
            fresh.push_back({client, m});
        });
        data.clear();
        for (auto& r : fresh) {
            received.push_back(r);
            if (script) script(*this, r.client, r.msg);
        }
    }

    std::map<size_t, FrameReader> readers_;
};

}  // namespace orvel::test
