/*
 * decodePicture turns a picture file into RGBA pixels scaled to fit a box, and refuses pictures
 * above a pixel bound. JPEGs go through a reduced decode and everything else through stb_image.
 * ImageCache hands out textures by path and box. get queues a decode job on the first request, and
 * worker threads decode the jobs. Their results are posted back to the UI io_context, where finish
 * creates the textures. endFrame advances the frame counter and evicts the least recently used
 * ready textures once the budget is exceeded. The shared `_alive` flag makes handlers posted after
 * stop do nothing.
 */
#include "core/images.h"

#include <stb_image.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cmath>
#include <new>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "core/jpeg.h"

namespace orvel::engine {

namespace {

std::string tooLarge(long long width, long long height, long long maxPixels) {
    return "too large to show (" + std::to_string(width) + "x" + std::to_string(height) +
           " pixels, more than " + std::to_string(maxPixels) + ")";
}

}  // namespace

std::vector<unsigned char> decodePicture(const std::string& path, int maxWidth, int maxHeight,
                                         int* width, int* height, std::string* error,
                                         long long maxPixels) {
    // Photos are JPEGs far larger than a tile: decode them already reduced where possible.
    int w = 0, h = 0, fullWidth = 0, fullHeight = 0;
    std::vector<unsigned char> reduced;
    // A JPEG whose reduced decode returns nothing without refusing falls through to the full stb
    // decode below.
    if (looksLikeJpeg(path)) {
        bool refused = false;
        reduced = decodeJpegScaled(path, maxWidth, maxHeight, &w, &h, &fullWidth, &fullHeight,
                                   maxPixels, &refused);
        // The refusal reports the picture's full size, not the reduced one.
        if (refused) {
            *error = tooLarge(fullWidth, fullHeight, maxPixels);
            return {};
        }
    }
    unsigned char* pixels = reduced.data();
    unsigned char* loaded = nullptr;
    if (reduced.empty()) {
        // The header first: the whole picture is decoded only when it fits the bound. Float
        // pictures take four times the room while they are converted.
        int channels = 0;
        if (!stbi_info(path.c_str(), &w, &h, &channels)) {
            const char* reason = stbi_failure_reason();
            *error = reason ? reason : "unknown error";
            return {};
        }
        // With a bound of 40,000,000 pixels, an HDR picture may have at most 10,000,000.
        const long long limit = stbi_is_hdr(path.c_str()) ? maxPixels / 4 : maxPixels;
        // The product is taken in long long so that two large int dimensions cannot overflow
        // before the comparison.
        if (w <= 0 || h <= 0 || (long long)w * h > limit) {
            *error = tooLarge(w, h, limit);
            return {};
        }
        const int headerWidth = w, headerHeight = h;
        // The last argument forces four channels, so the buffer is always RGBA whatever the file
        // holds.
        loaded = pixels = stbi_load(path.c_str(), &w, &h, &channels, 4);
        if (!pixels) {
            const char* reason = stbi_failure_reason();
            *error = reason ? reason : "unknown error";
            return {};
        }
        if (w != headerWidth || h != headerHeight) {  // the file changed under us
            stbi_image_free(loaded);
            *error = "changed while it was read";
            return {};
        }
        fullWidth = w;
        fullHeight = h;
    }
    // The largest scale of at most 1 that fits the box; max(..., 1) keeps a zero box from giving
    // zero. A 4000x3000 picture in a 400x400 box gives min(1, 0.1, 0.133) = 0.1, so 400x300.
    const double fit = std::min({1.0, double(std::max(maxWidth, 1)) / fullWidth,
                                 double(std::max(maxHeight, 1)) / fullHeight});
    // The target comes from the full size but is capped by the decoded size, so a reduced JPEG is
    // never enlarged. A 4000x3000 JPEG decoded at 500x375 into a 400x400 box gives 400x300.
    const int tw = std::max(1, std::min(w, int(std::lround(fullWidth * fit))));
    const int th = std::max(1, std::min(h, int(std::lround(fullHeight * fit))));
    std::vector<unsigned char> out;
    try {
        // When no scaling is needed, stb's buffer is copied (it is freed below) or the reduced
        // JPEG buffer is moved.
        if (tw == w && th == h) {
            if (loaded)
                out.assign(pixels, pixels + std::size_t(w) * h * 4);
            else
                out = std::move(reduced);
        } else {
            out.resize(std::size_t(tw) * th * 4);
            // A failed resize leaves `out` empty, which is reported as "cannot scale" below.
            if (!stbir_resize_uint8(pixels, w, h, 0, out.data(), tw, th, 0, 4)) out.clear();
        }
    } catch (...) {
        // Frees stb's buffer before an exception such as bad_alloc propagates; ImageCache::work
        // catches it.
        if (loaded) stbi_image_free(loaded);
        throw;
    }
    if (loaded) stbi_image_free(loaded);
    if (out.empty()) {
        *error = "cannot scale";
        return {};
    }
    *width = tw;
    *height = th;
    return out;
}

ImageCache::ImageCache(asio::io_context& ui, Hooks hooks, Limits limits)
    : _ui(ui), _hooks(std::move(hooks)), _limits(limits) {
    // At least one worker thread, even when the limits ask for none.
    for (int i = 0; i < std::max(1, _limits.workers); ++i)
        _threads.emplace_back([this] { work(); });
}

ImageCache::~ImageCache() {
    stop();
}

// `_alive` is cleared first, so decode results already posted to the UI context are ignored.
// Queued jobs are dropped before the workers are woken and joined. A second call finds no threads
// to join.
void ImageCache::stop() {
    *_alive = false;
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        _jobs.clear();
    }
    _wake.notify_all();
    for (auto& t : _threads)
        if (t.joinable()) t.join();
    _threads.clear();
}

ImTextureID ImageCache::get(const std::string& path, int maxWidth, int maxHeight) {
    // The box is part of the key, so the same file at two sizes makes two entries, such as
    // "a.jpg\n200x150" and "a.jpg\n400x300".
    std::string key = path + '\n' + std::to_string(maxWidth) + 'x' + std::to_string(maxHeight);
    const std::uint64_t frame = _frame.load();
    auto [it, added] = _entries.try_emplace(key);
    Entry& entry = it->second;
    entry.lastUsed = frame;
    // A queued entry gets its job's lastWanted refreshed so a worker does not drop it as stale. A
    // failed entry returns null without queuing again.
    if (!added) {
        if (entry.state == State::ready)
            return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(entry.texture));
        if (entry.state == State::queued) entry.job->lastWanted = frame;
        return nullptr;
    }
    // The job is shared by the entry and the queue. Workers read lastWanted while get may update
    // it.
    auto job = std::make_shared<Job>();
    job->key = key;
    job->path = path;
    job->maxWidth = maxWidth;
    job->maxHeight = maxHeight;
    job->lastWanted = frame;
    entry.job = job;
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
    return nullptr;
}

void ImageCache::endFrame() {
    // fetch_add returns the number of the frame just ended. Entries used in it have lastUsed equal
    // to that number and are not evicted.
    const std::uint64_t frame = _frame.fetch_add(1);
    if (_resident <= _limits.budgetBytes) return;
    std::vector<std::pair<std::uint64_t, std::string>> candidates;
    for (auto& [key, entry] : _entries)
        if (entry.state == State::ready && entry.lastUsed < frame)
            candidates.emplace_back(entry.lastUsed, key);
    // Pairs sort by lastUsed first, so the longest unused textures go first.
    std::sort(candidates.begin(), candidates.end());
    for (auto& [used, key] : candidates) {
        // Eviction stops as soon as the resident bytes are back within budget.
        if (_resident <= _limits.budgetBytes) break;
        auto it = _entries.find(key);
        _hooks.destroyTexture(it->second.texture);
        _resident -= it->second.bytes;
        _entries.erase(it);
    }
}

void ImageCache::work() {
#if defined(__linux__)
    // Decoding is background work: on a busy machine the threads that build and show frames go
    // first (a scroll that outruns the decoders shows placeholders, not a stutter).
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [&] { return _stopping || !_jobs.empty(); });
            // Stopping wins even while jobs remain queued.
            if (_stopping) return;
            // The back of the queue is the newest request, so the pictures asked for last are
            // decoded first.
            job = std::move(_jobs.back());
            _jobs.pop_back();
        }
        // With staleFrames 2, a job last wanted in frame 10 is dropped once the counter passes 12.
        if (_frame.load() > job->lastWanted.load() + _limits.staleFrames) {
            // Scrolled away before its turn: forget it, a later draw asks again.
            asio::post(_ui, [this, alive = _alive, key = job->key] {
                if (!*alive) return;
                auto it = _entries.find(key);
                // Only a still-queued entry is erased, so that the next get queues the picture
                // again.
                if (it != _entries.end() && it->second.state == State::queued) _entries.erase(it);
            });
            continue;
        }
        int w = 0, h = 0;
        std::string error;
        std::vector<unsigned char> rgba;
        // A picture that does not fit in memory fails alone; the worker goes on with the next.
        try {
            // A decode hook, when set, replaces decodePicture.
            rgba = _hooks.decode
                       ? _hooks.decode(job->path, job->maxWidth, job->maxHeight, &w, &h, &error)
                       : decodePicture(job->path, job->maxWidth, job->maxHeight, &w, &h, &error);
        } catch (const std::bad_alloc&) {
            rgba.clear();
            error = "out of memory";
        } catch (const std::exception& e) {
            rgba.clear();
            error = e.what();
        }
        // An empty result without a message still counts as a failure.
        if (rgba.empty() && error.empty()) error = "unknown error";
        if (_hooks.decoded) _hooks.decoded(std::this_thread::get_id());
        if (rgba.empty() && _hooks.log)
            _hooks.log(false, "cannot decode picture " + job->path + ": " + error);
        // The pixels move into the handler, and finish runs on the UI context, where the entries
        // are kept.
        asio::post(_ui,
                   [this, alive = _alive, key = job->key, w, h, rgba = std::move(rgba)]() mutable {
                       if (!*alive) return;
                       bool failed = rgba.empty();
                       finish(key, w, h, std::move(rgba), failed);
                   });
    }
}

void ImageCache::finish(const std::string& key, int width, int height,
                        std::vector<unsigned char> rgba, bool failed) {
    auto it = _entries.find(key);
    // An entry erased or no longer queued by then takes no texture, and the pixels are dropped.
    if (it == _entries.end() || it->second.state != State::queued) return;
    Entry& entry = it->second;
    entry.job.reset();
    if (failed) {
        // The entry stays as failed, so later gets return null instead of queuing the picture
        // again.
        entry.state = State::failed;
        return;
    }
    entry.bytes = rgba.size();
    entry.texture = _hooks.createTexture(width, height, std::move(rgba));
    entry.state = State::ready;
    _resident += entry.bytes;
    // A new frame is requested so the picture replaces its placeholder.
    if (_hooks.requestFrame) _hooks.requestFrame();
}

}  // namespace orvel::engine
