// Pictures for the screen: decoded and downscaled on worker threads, turned into textures on the
// UI thread, and dropped least-recently-drawn first when they outgrow the memory budget.
//
// Decoding a 12-megapixel JPEG takes a worker a good fraction of a second and ~50 MB, so the
// workers take the newest request first and skip requests nobody drew in the last frames: a fast
// scroll through a thousand pictures only decodes what comes to rest on screen.
#pragma once

#include <imgui.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/jpeg.h"

namespace orvel::engine {

class ImageCache {
  public:
    struct Hooks {
        // UI thread: make a texture of the pixels, return its id; and drop one.
        std::function<std::uint64_t(int width, int height, std::vector<unsigned char>&& rgba)>
            createTexture;
        std::function<void(std::uint64_t id)> destroyTexture;
        std::function<void()> requestFrame;
        std::function<void(bool isError, const std::string&)> log;
        // Worker thread, after each decode (for tests).
        std::function<void(std::thread::id)> decoded;
        // Worker thread: the decoder; decodePicture when empty (tests put failures in its place).
        std::function<std::vector<unsigned char>(const std::string& path, int maxWidth,
                                                 int maxHeight, int* width, int* height,
                                                 std::string* error)>
            decode;
    };
    struct Limits {
        std::size_t budgetBytes = 96u << 20;
        int workers = 2;
        // Requests not drawn for this many frames are skipped by the workers.
        std::uint64_t staleFrames = 3;
    };

    ImageCache(asio::io_context& ui, Hooks hooks, Limits limits);
    ImageCache(asio::io_context& ui, Hooks hooks) : ImageCache(ui, std::move(hooks), Limits{}) {}
    ~ImageCache();

    // UI thread. 0 until decoded, and for pictures that cannot be decoded.
    ImTextureID get(const std::string& path, int maxWidth, int maxHeight);
    // UI thread, once per frame after drawing: evicts over budget, advances the frame count.
    void endFrame();
    std::size_t residentBytes() const { return _resident; }
    std::size_t entries() const { return _entries.size(); }
    void stop();

  private:
    enum class State { queued, ready, failed };
    struct Job {
        std::string key, path;
        int maxWidth = 0, maxHeight = 0;
        std::atomic<std::uint64_t> lastWanted{0};
    };
    struct Entry {
        State state = State::queued;
        std::uint64_t texture = 0;
        std::size_t bytes = 0;
        std::uint64_t lastUsed = 0;
        std::shared_ptr<Job> job;
    };

    void work();
    void finish(const std::string& key, int width, int height, std::vector<unsigned char> rgba,
                bool failed);

    asio::io_context& _ui;
    Hooks _hooks;
    Limits _limits;
    std::unordered_map<std::string, Entry> _entries;  // UI thread
    std::size_t _resident = 0;                        // UI thread
    std::atomic<std::uint64_t> _frame{1};
    std::shared_ptr<std::atomic<bool>> _alive = std::make_shared<std::atomic<bool>>(true);

    std::mutex _mutex;
    std::condition_variable _wake;
    std::vector<std::shared_ptr<Job>> _jobs;  // newest last
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

// Decodes a picture file and shrinks it to fit within maxWidth x maxHeight (proportions kept,
// never enlarged). JPEGs are decoded already reduced; other pictures, and JPEGs still larger than
// `maxPixels` once reduced, are refused from their header when they hold more than `maxPixels`.
// Empty on failure, with the reason in *error.
std::vector<unsigned char> decodePicture(const std::string& path, int maxWidth, int maxHeight,
                                         int* width, int* height, std::string* error,
                                         long long maxPixels = kMaxDecodePixels);

}  // namespace orvel::engine
