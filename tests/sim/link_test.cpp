#include <gtest/gtest.h>
#include <poll.h>

#include "sim_link.hpp"
#include "sim_support.hpp"

namespace orvel::sim::test {
namespace {

// Frames go out straight from send() as far as the socket takes them; the rest waits for the
// writer. A frame far larger than the socket's buffers, then small ones behind it, must reach a
// peer that is slow to read whole and in order.
TEST(SimLink, FramesTheSocketTakesInPartsArriveWholeAndInOrder) {
    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor = listenOn(io, anyPort("127.0.46.20"));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto link = std::make_shared<Link>(acceptor.accept());
    link->start(std::chrono::milliseconds(0), {});

    const Bytes big = encodeBinary(7, pattern(24 << 20, 3));
    std::vector<Bytes> frames{big};
    for (std::int32_t i = 0; i < 5; ++i) frames.push_back(encodeWithId(0, 100 + i));
    for (const auto& f : frames) link->send(f);
    Bytes expected;
    for (const auto& f : frames) expected.insert(expected.end(), f.begin(), f.end());

    // The loop runs the writer while this thread reads; nothing is read until the socket's
    // buffers are full, so send() cannot have written the big frame whole.
    std::thread loop([&io] { io.run(); });
    Bytes got;
    std::vector<std::uint8_t> buffer(1 << 16);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{client.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0) continue;
        std::error_code ec;
        const std::size_t n = client.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    asio::post(io, [link] { link->close(); });
    loop.join();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace orvel::sim::test
