#pragma once

#include <string>

namespace orvel {

// Which peer a connection is linked to.
enum class ConnectionType { local, apiServer, unKnow };

inline std::string toText(ConnectionType t) {
    switch (t) {
        case ConnectionType::local:
            return "ConnectionType.local";
        case ConnectionType::apiServer:
            return "ConnectionType.apiServer";
        case ConnectionType::unKnow:
            return "ConnectionType.unKnow";
    }
    return "ConnectionType.unKnow";
}

// ok: still to be sent or being sent; over: finished.
enum class ItemStatus { ok, over };

}  // namespace orvel
