// The receipt of an upload: every asset with its source files, device file names, sizes, status
// (delivered, skipped, failed, each failure with its reason), resumes, bytes the device already
// held and time taken, and the run's outcome with its reason. orvel-upload writes it for --receipt
// and the window for every session.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/upload/batch/tracker.h"

namespace orvel {

// Written asset by asset: the whole document of a large batch is never held at once.
// outcome: "complete", "incomplete", "stalled", "interrupted", "bind failed", ...
void writeReceipt(std::ostream& out, const BatchTracker& tracker, const std::string& outcome = {},
                  const std::string& reason = {});

// One device's part of the receipt of a run that sent the batch to several devices.
struct DeviceReceipt {
    int device = 0;  // from 1, in the order the devices were given
    std::string xid, ip;
    const BatchTracker* tracker = nullptr;
    std::string outcome, reason;
};

// Several devices: the run's outcome (the worst) and the totals over all devices, then under
// "devices" one entry per device holding what a single device's receipt holds. A single
// device's receipt keeps the format above.
void writeReceipt(std::ostream& out, const std::vector<DeviceReceipt>& devices,
                  const std::string& outcome, const std::string& reason = {});

// The same into a file (its folder created); false when it could not be written whole.
bool writeReceiptFile(const std::filesystem::path& file, const BatchTracker& tracker,
                      const std::string& outcome = {}, const std::string& reason = {});

// Where the window keeps the receipt of a session: receipts/<sessionId>.json beside app_log.txt.
// The session id carries the device's id, which the management server chose: anything but
// letters, digits, '-', '_' and '.' becomes '_', and it is cut to a length every file system
// takes, so the name can never leave the receipts folder.
std::filesystem::path sessionReceiptPath(const std::string& sessionId);

}  // namespace orvel
