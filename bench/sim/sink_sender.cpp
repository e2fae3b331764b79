// Drives a device simulator through one session with a single large file as fast as the socket
// takes it, and prints the content rate. With `orvel-sim device --sink` this measures how fast
// the simulator swallows chunks, so benchmarks can tell whether it could be the bottleneck.
// With `--small N` it sends N small files instead (2 KB and 200 B in turn), each the way the
// device contract wants it: upload-file command, its reply, one chunk, the confirmation. The time
// per file is the floor that a client can reach against this simulator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_codec.hpp"
#include "sim_journal.hpp"

using namespace orvel::sim;

namespace {

// Payload bytes in one chunk frame (128 KiB); eight of them make one 1 MiB batch write in the
// large-file run.
constexpr std::size_t kChunk = 131072;

// Keeps writing until all n bytes are out, because a stream socket may take fewer than asked. It
// returns false on an error or a zero-length write, and some of the bytes may already be sent by
// then.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Waits for the next frame that is not a heartbeat.
struct Reader : FrameSink {
    int fd;
    bool got = false;
    std::int32_t type = 0, cmdId = 0;
    std::string body;
    FrameDecoder decoder;
    explicit Reader(int f) : fd(f) {}
    // A binary heartbeat is skipped and leaves got false, so next() keeps reading. Any other frame
    // has its type, cmdId and text stored, and the call returns false.
    bool onFrame(const Frame& f) override {
        if (f.flag == kBinFlag && f.type == kHeartbeatType) return true;
        got = true;
        type = f.type;
        cmdId = f.cmdId;
        body = std::string(f.text());
        return false;
    }
    // Each read waits at most 30 s. It returns false on silence, on a read error or when the peer
    // closes, and true once a non-heartbeat frame has been stored.
    bool next() {
        got = false;
        std::uint8_t buffer[4096];
        while (!got) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 30000) <= 0) return false;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)), *this);
        }
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvel-sim-sink-sender ADDR[:PORT] [MiB | --small N]\n");
        return 1;
    }
    const bool small = argc > 3 && std::string(argv[2]) == "--small";
    std::string at = argv[1];
    int port = 8081;
    if (auto colon = at.find(':'); colon != std::string::npos) {
        port = std::atoi(at.c_str() + colon + 1);
        at.resize(colon);
    }
    // argv[2] counts MiB: "64" gives 64 * 1024 * 1024 = 67,108,864 bytes, and without it the
    // default is 1024 MiB = 1 GiB. Small mode sends no large file, so its size is 0.
    std::int64_t size = small ? 0 : (argc > 2 ? std::atoll(argv[2]) : 1024) * 1024 * 1024;

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, at.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    // Turns off Nagle's delay so each small frame leaves at once. Otherwise the round trips of
    // small mode could wait on it.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Reader reader(fd);

    // Both modes send this session start (1009, cmdId 1). Only the arrival of an answer is
    // checked, not its body.
    Bytes start = encodeWithId(1009, 1, asBytes(R"({"username":"bench","sessionId":"bench"})"));
    if (small) {
        const long files = std::atol(argv[3]);
        if (files <= 0 || !writeAll(fd, start.data(), start.size()) || !reader.next()) {
            std::fprintf(stderr, "session start not answered\n");
            return 1;
        }
        Bytes content(2048, 0x5A);
        const std::string tag = "bench-" + std::to_string(::getpid()) + "-";
        // The clock starts after the session start was answered, so the time per file covers only
        // the four contract steps.
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < files; ++i) {
            // i = 0 sends 2048 bytes of type 0 named tag + "0.jpg" with fileId 10. i = 1 sends 200
            // bytes of type 1 under the same name with fileId 11, so each pair shares one name.
            const std::size_t n = i % 2 == 0 ? 2048 : 200;
            const std::int32_t id = static_cast<std::int32_t>(10 + i);
            Json upload = {{"filename", tag + std::to_string(i / 2) + ".jpg"},
                           {"fileSize", n},
                           {"timestamp", "bench"},
                           {"type", i % 2},
                           {"fileId", id},
                           {"assetId", "bench"},
                           {"sessionId", "bench"}};
            Bytes command = encodeWithId(1000, id, asBytes(upload.dump()));
            Bytes frame = encodeBinary(kContentType, ByteView(content).first(n));
            // The steps run strictly in order: the chunk goes out only after a reply of type 1000,
            // and the file counts only after a 1002 confirmation.
            if (!writeAll(fd, command.data(), command.size()) || !reader.next() ||
                reader.type != 1000 || !writeAll(fd, frame.data(), frame.size()) ||
                !reader.next() || reader.type != 1002) {
                std::fprintf(stderr, "file %ld not answered as the contract says\n", i);
                return 1;
            }
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::close(fd);
        std::printf("sink device, %ld small files: %.3f s = %.1f us per file\n", files, seconds,
                    seconds / static_cast<double>(files) * 1e6);
        return 0;
    }
    Json upload = {{"filename", "bench-" + std::to_string(::getpid()) + ".mp4"},
                   {"fileSize", size},
                   {"timestamp", "bench"},
                   {"type", 3},
                   {"fileId", 2},
                   {"assetId", "bench"},
                   {"sessionId", "bench"}};
    Bytes command = encodeWithId(1000, 2, asBytes(upload.dump()));
    if (!writeAll(fd, start.data(), start.size()) || !reader.next() ||
        !writeAll(fd, command.data(), command.size()) || !reader.next() || reader.type != 1000) {
        std::fprintf(stderr, "session start or upload command not answered\n");
        return 1;
    }
    // The reply's breakPoint is where sending starts, and it is 0 when the reply has none. The
    // rate below counts only the bytes from there on.
    std::int64_t from = Json::parse(reader.body).value("breakPoint", std::int64_t{0});

    // Eight chunk frames per write, the way a fast client would batch them.
    Bytes content(kChunk, 0x5A);
    Bytes frame = encodeBinary(kContentType, content);
    Bytes batch;
    for (int i = 0; i < 8; ++i) batch.insert(batch.end(), frame.begin(), frame.end());

    // Only the content is timed, from after the upload reply to the confirmation.
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t pos = from;
    // Full batches go first, then single chunks for the rest. With size 1 GiB and from 0, exactly
    // 1024 batches go and the tail loop does nothing. With from 100, 1023 batches leave 1,048,476
    // bytes, sent as seven chunks of 131,072 and one of 130,972.
    while (size - pos >= static_cast<std::int64_t>(8 * kChunk)) {
        if (!writeAll(fd, batch.data(), batch.size())) return 1;
        pos += 8 * kChunk;
    }
    while (pos < size) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - pos));
        Bytes last = encodeBinary(kContentType, ByteView(content).first(n));
        if (!writeAll(fd, last.data(), last.size())) return 1;
        pos += static_cast<std::int64_t>(n);
    }
    if (!reader.next() || reader.type != 1002) {
        std::fprintf(stderr, "no confirmation\n");
        return 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The session end (1011) goes out after the clock stopped. Its write and its answer are not
    // checked.
    Bytes end = encodeWithId(1011, 3, asBytes(R"({"sessionId":"bench"})"));
    writeAll(fd, end.data(), end.size());
    reader.next();
    ::close(fd);
    // Decimal gigabytes of the bytes actually sent: 1 GiB from offset 0 shows as 1.074 GB.
    double gb = static_cast<double>(size - from) / 1e9;
    std::printf("sink device: %.3f GB in %.3f s = %.2f GB/s\n", gb, seconds, gb / seconds);
    return 0;
}
