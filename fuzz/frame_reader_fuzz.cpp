// Feeds arbitrary bytes to the frame reader, cut into events at points the input chooses, and
// checks that the cuts never change what comes out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/base/print.h"
#include "core/protocol/frame_reader.h"

namespace {

struct Out {
    std::vector<std::string> messages;
    orvel::FrameReader::Result result = orvel::FrameReader::Result::ok;
};

std::string describe(const std::string& uuid, const orvel::MsCmdPtr& m) {
    std::string s = uuid + "|" + std::to_string(m->type) + "|" + std::to_string(m->cmdId) + "|" +
                    m->head + "|" + (m->params ? orvel::jsonToWire(*m->params) : "-") + "|";
    if (m->binData) s.append(m->binData->begin(), m->binData->end());
    return s;
}

// Depth of a value, measured without recursion.
int depthOf(const orvel::Json& root) {
    int deepest = 0;
    std::vector<std::pair<const orvel::Json*, int>> stack{{&root, 1}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *v) stack.push_back({&child, depth + 1});
    }
    return deepest;
}

// What a peer's JSON may become: nothing deeper than the bound, and a log form within its limit.
void checkBounds(const orvel::MsCmdPtr& m) {
    if (m->params && depthOf(*m->params) > orvel::kMaxJsonDepth) std::abort();
    const std::string shown = m->toString();
    if (shown.size() > 2 * (orvel::logLimits().peerTextBytes + 40) + 100) std::abort();
}

void checkReader(const orvel::FrameReader& reader) {
    // A text frame is never collected beyond its limit.
    if (!reader.waitHead() && reader.flag() == orvel::kFlagText &&
        reader.dataLength() > orvel::FrameReader::kMaxTextFrameLength) {
        std::abort();
    }
}

Out feedInPieces(const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
    orvel::FrameReader reader;
    Out out;
    auto deliver = [&](const std::string& uuid, const orvel::MsCmdPtr& m) {
        out.messages.push_back(describe(uuid, m));
        checkBounds(m);
        try {
            (void)m->getParam("breakPoint");
        } catch (const std::exception&) {
            // A binary payload that is not a JSON object within the bounds: the caller's error.
        }
        checkBounds(m);
    };
    size_t pos = 0;
    for (size_t cut : cuts) {
        if (cut <= pos || cut > size) continue;
        out.result = reader.feed(std::span<const uint8_t>(data + pos, cut - pos), deliver);
        checkReader(reader);
        pos = cut;
        if (out.result != orvel::FrameReader::Result::ok) return out;
    }
    out.result = reader.feed(std::span<const uint8_t>(data + pos, size - pos), deliver);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvel::setLogFilePath("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the cuts; the rest is the stream.
    const size_t stepA = data[0] + 1, stepB = data[1] * 3 + 1;
    data += 2;
    size -= 2;
    std::vector<size_t> cuts;
    for (size_t p = stepA; p < size; p += (cuts.size() % 2 ? stepB : stepA)) cuts.push_back(p);

    const Out whole = feedInPieces(data, size, {});
    const Out pieces = feedInPieces(data, size, cuts);
    // Parse errors (dropped frames) are allowed; a different outcome is not, except that a bad
    // header found in one run must be found in the other at the same place.
    if (whole.result != pieces.result) std::abort();
    if (whole.messages != pieces.messages) std::abort();
    return 0;
}
