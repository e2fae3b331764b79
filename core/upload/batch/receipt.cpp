#include "core/upload/batch/receipt.h"

#include <fstream>

#include "core/base/print.h"
#include "core/base/state_dir.h"

namespace orvel {

namespace {

std::string dump(const Json& j) {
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
        if (!f.reason.empty()) jf["reason"] = f.reason;
        files.push_back(std::move(jf));
    }
    Json ja = {{"assetId", a.assetId},
               {"picture", a.picture},
               {"status", fateText(a.fate)},
               {"files", std::move(files)}};
    if (!a.reason.empty()) ja["reason"] = a.reason;
    if (a.started && a.finished) {
        ja["seconds"] = std::chrono::duration<double>(*a.finished - *a.started).count();
    }
    return ja;
}

}  // namespace

void writeReceipt(std::ostream& out, const BatchTracker& t, const std::string& outcome,
                  const std::string& reason) {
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
    out << "{\n";
    for (auto it = head.begin(); it != head.end(); ++it)
        out << "  " << dump(it.key()) << ": " << dump(it.value()) << ",\n";
    const auto& assets = t.assets();
    out << "  \"assets\": [";
    for (size_t i = 0; i < assets.size(); ++i)
        out << (i ? ",\n    " : "\n    ") << dump(assetJson(assets[i]));
    out << (assets.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

bool writeReceiptFile(const std::filesystem::path& file, const BatchTracker& tracker,
                      const std::string& outcome, const std::string& reason) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    writeReceipt(out, tracker, outcome, reason);
    out.flush();
    return static_cast<bool>(out);
}

std::filesystem::path sessionReceiptPath(const std::string& sessionId) {
    constexpr size_t kMaxName = 200;
    std::string name;
    for (char c : sessionId.substr(0, kMaxName)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        name += plain ? c : '_';
    }
    // "", "." and ".." name no file of their own.
    if (name.find_first_not_of('.') == std::string::npos) name = "_" + name;
    // Beside the log; a log named without a folder lies where outputs without one go.
    std::filesystem::path folder = logFilePath().parent_path();
    if (folder.empty()) folder = outputFolder();
    return folder / "receipts" / (name + ".json");
}

}  // namespace orvel
