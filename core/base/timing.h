// Every time limit of the system in one place; tests shorten them, nothing else changes them.
#pragma once

#include <chrono>

namespace orvel {

struct Timing {
    std::chrono::milliseconds heartbeatPeriod{5000};
    int heartbeatSendTicks = 6;      // a heartbeat goes out on the 6th tick without a send
    int heartbeatReceiveTicks = 10;  // the link closes on the 10th tick without accepted data
    std::chrono::milliseconds flushTimeout{10000};
    std::chrono::milliseconds apiReplyTimeout{10000};
    std::chrono::milliseconds deviceReplyTimeout{20000};
    // Every connect (name lookup included); a host that drops SYNs must not leave it to the OS.
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds connectPollInterval{300};
    int connectPolls = 10;
    // A command that goes again without progress waits first: the pause doubles from the first
    // to the longest and starts over once the device makes progress.
    std::chrono::milliseconds retryPauseFirst{100};
    std::chrono::milliseconds retryPauseMax{5000};
};

Timing& timing();

}  // namespace orvel
