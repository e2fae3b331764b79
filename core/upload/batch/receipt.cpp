/*
 * Turns a BatchTracker's state into a JSON receipt written to a stream. headOf builds the summary
 * fields, assetJson builds one asset with its files, and writeBody prints the summary fields one
 * per line and then each asset as one compact JSON line, so only one asset's JSON exists at a
 * time. The several-device writeReceipt sums the trackers' counts and bytes, takes the longest
 * time, and nests one writeBody per device under "devices". writeReceiptFile sends the
 * single-tracker form to a file, and sessionReceiptPath builds a file name under a receipts folder
 * from a session id.
 */
#include "core/upload/batch/receipt.h"

#include <algorithm>
#include <fstream>

#include "core/base/print.h"
#include "core/base/state_dir.h"

namespace orvel {

namespace {

std::string dump(const Json& j) {
    // Compact output (indent -1) with non-ASCII characters kept as they are; invalid UTF-8 in a
    // file name is replaced instead of throwing, so one bad name cannot cut the receipt off
    // halfway.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json assetJson(const AssetRecord& a) {
    Json files = Json::array();
    for (const auto& f : a.files) {
        Json jf = {{"source", f.source},
                   {"deviceName", f.deviceName},
                   {"kind", kindText(f.kind)},
                   {"size", f.size},
                   {"status", fateText(f.fate)},
                   {"resumes", f.resumes},
                   {"alreadyOnDevice", f.heldBefore}};
        // A reason is written only when set, so a delivered file carries no empty reason field.
        if (!f.reason.empty()) jf["reason"] = f.reason;
        files.push_back(std::move(jf));
    }
    Json ja = {{"assetId", a.assetId},
               {"picture", a.picture},
               {"status", fateText(a.fate)},
               {"files", std::move(files)}};
    if (!a.reason.empty()) ja["reason"] = a.reason;
    // Time is given only for an asset that both started and finished; for example, started at 10.0
    // s and finished at 12.5 s gives seconds 2.5.
    if (a.started && a.finished) {
        ja["seconds"] = std::chrono::duration<double>(*a.finished - *a.started).count();
    }
    return ja;
}

}  // namespace

namespace {

// The summary fields shared by both receipt forms; outcome and reason are left out when empty, and
// the counts come straight from the tracker.
Json headOf(const BatchTracker& t, const std::string& outcome, const std::string& reason) {
    Json head = Json::object();
    if (!outcome.empty()) head["outcome"] = outcome;
    if (!reason.empty()) head["reason"] = reason;
    head["delivered"] = t.count(Fate::delivered);
    head["skipped"] = t.count(Fate::skipped);
    head["failed"] = t.count(Fate::failed);
    head["notDelivered"] = t.notDelivered();
    head["bytes"] = t.sentBytes();
    head["alreadyOnDevice"] = t.heldBeforeBytes();
    head["seconds"] = t.seconds();
    return head;
}

// head's fields, then the assets one per line, at the given indentation.
void writeBody(std::ostream& out, const Json& head, const BatchTracker& t,
               const std::string& indent) {
    // Every field ends with a comma because the assets array always follows, which keeps the
    // document valid JSON.
    for (auto it = head.begin(); it != head.end(); ++it)
        out << indent << dump(it.key()) << ": " << dump(it.value()) << ",\n";
    const auto& assets = t.assets();
    out << indent << "\"assets\": [";
    // The first asset is preceded only by a newline and each later one by ",\n", so no trailing
    // comma is left before the closing bracket.
    for (size_t i = 0; i < assets.size(); ++i)
        out << (i ? ",\n" : "\n") << indent << "  " << dump(assetJson(assets[i]));
    // An empty batch closes as "[]" on the same line; otherwise the bracket goes on its own line
    // at the caller's indent.
    out << (assets.empty() ? "]\n" : "\n" + indent + "]\n");
}

}  // namespace

void writeReceipt(std::ostream& out, const BatchTracker& t, const std::string& outcome,
                  const std::string& reason) {
    out << "{\n";
    writeBody(out, headOf(t, outcome, reason), t, "  ");
    out << "}\n";
}

void writeReceipt(std::ostream& out, const std::vector<DeviceReceipt>& devices,
                  const std::string& outcome, const std::string& reason) {
    Json total = Json::object();
    if (!outcome.empty()) total["outcome"] = outcome;
    if (!reason.empty()) total["reason"] = reason;
    // Devices with a null tracker are skipped both in these totals and in the device list below.
    int64_t delivered = 0, skipped = 0, failed = 0, notDelivered = 0, bytes = 0, held = 0;
    double seconds = 0;
    for (const auto& d : devices) {
        if (!d.tracker) continue;
        const BatchTracker& t = *d.tracker;
        delivered += t.count(Fate::delivered);
        skipped += t.count(Fate::skipped);
        failed += t.count(Fate::failed);
        notDelivered += t.notDelivered();
        bytes += t.sentBytes();
        held += t.heldBeforeBytes();
        // The run's time is the longest device time, not the sum of the device times.
        seconds = std::max(seconds, t.seconds());
    }
    total["delivered"] = delivered;
    total["skipped"] = skipped;
    total["failed"] = failed;
    total["notDelivered"] = notDelivered;
    total["bytes"] = bytes;
    total["alreadyOnDevice"] = held;
    total["seconds"] = seconds;
    out << "{\n";
    for (auto it = total.begin(); it != total.end(); ++it)
        out << "  " << dump(it.key()) << ": " << dump(it.value()) << ",\n";
    out << "  \"devices\": [";
    // Stays true until a device entry is written, so commas fall only between entries and a list
    // with no trackers closes as an empty array.
    bool first = true;
    for (const auto& d : devices) {
        if (!d.tracker) continue;
        out << (first ? "\n" : ",\n") << "    {\n";
        first = false;
        // Each entry leads with the device number, xid and ip, and headOf's fields for that device
        // are merged in after them.
        Json head = Json{{"device", d.device}, {"xid", d.xid}, {"ip", d.ip}};
        const Json own = headOf(*d.tracker, d.outcome, d.reason);
        for (auto it = own.begin(); it != own.end(); ++it) head[it.key()] = it.value();
        // Six spaces place the entry's fields inside the brace opened at four.
        writeBody(out, head, *d.tracker, "      ");
        out << "    }";
    }
    out << (first ? "]\n}\n" : "\n  ]\n}\n");
}

bool writeReceiptFile(const std::filesystem::path& file, const BatchTracker& tracker,
                      const std::string& outcome, const std::string& reason) {
    std::error_code ec;
    // A failure to create the folder is left in ec; it shows up as the stream failing to open just
    // below.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // Binary mode writes "\n" unchanged on every platform, and trunc replaces any earlier receipt
    // at this path.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    writeReceipt(out, tracker, outcome, reason);
    out.flush();
    // Flushing before the check means that a write error during output or during the flush leaves
    // the stream failed and makes the result false.
    return static_cast<bool>(out);
}

std::filesystem::path sessionReceiptPath(const std::string& sessionId) {
    // The id is cut before mapping, so the name is at most 200 characters, or 201 when the dot
    // rule below adds a prefix, before ".json" is added.
    constexpr size_t kMaxName = 200;
    std::string name;
    for (char c : sessionId.substr(0, kMaxName)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        // Each byte outside the allowed set becomes '_', including every byte of a multibyte
        // character; for example, "ab/c:1" becomes "ab_c_1".
        name += plain ? c : '_';
    }
    // "", "." and ".." name no file of their own.
    if (name.find_first_not_of('.') == std::string::npos) name = "_" + name;
    // Beside the log; a log named without a folder lies where outputs without one go.
    std::filesystem::path folder = logFilePath().parent_path();
    if (folder.empty()) folder = outputFolder();
    // For example, the session id "windows_A1_1234" gives <folder>/receipts/windows_A1_1234.json.
    return folder / "receipts" / (name + ".json");
}

}  // namespace orvel
