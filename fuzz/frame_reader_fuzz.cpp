// Feeds arbitrary bytes to the frame reader, cut into events at points the input chooses, and
// checks that the cuts never change what comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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

Out feedInPieces(const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
    orvel::FrameReader reader;
    Out out;
    auto deliver = [&](const std::string& uuid, const orvel::MsCmdPtr& m) {
        out.messages.push_back(describe(uuid, m));
        m->toString();
        (void)m->getParam("breakPoint");
    };
    size_t pos = 0;
    for (size_t cut : cuts) {
        if (cut <= pos || cut > size) continue;
        out.result = reader.feed(std::span<const uint8_t>(data + pos, cut - pos), deliver);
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
