/*
 * Runs the application on one asio loop thread and paces ImGui frames there. start() builds the
 * image cache, folder picker and a one-thread plug-in pool, then posts initialise() as the loop's
 * first handler. Requests from any thread funnel through requestFrame()/want() into schedule(),
 * which builds at once or arms a timer. buildFrame() skips unchanged frames, hands changed ones to
 * the view, and blocks further frames until onPresented(). Textures are queued in _textureUpdates
 * and sent to the view just before the next presented frame. stop() must run before destruction of
 * the view, and it tears down helpers before the loop.
 */
#include "core/ui_thread.h"

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/damage.h"
#include "core/engine.h"
#include "core/paths.h"
#include "core/theme.h"

namespace orvel::engine {
namespace {

using namespace std::chrono_literals;
constexpr auto kInputGap = 8ms;       // after input or an explicit request
constexpr auto kAnimationGap = 33ms;  // while something glides or fades
constexpr int kFollowUpFrames = 2;    // hover and active states settle one frame after input

}  // namespace

// The work guard keeps run() from returning while the queue is empty; stop() resets it.
UiRuntime::UiRuntime(OrvelEngine_& engine, PlatformView& view, OrvelAppEntry entry)
    : _engine(engine), _view(view), _entry(entry), _guard(asio::make_work_guard(_loop)) {}

UiRuntime::~UiRuntime() {
    stop();
}

void UiRuntime::start() {
    // A scale of zero or less from the view falls back to 1.
    _scale = _view.contentScale() > 0 ? _view.contentScale() : 1.0f;
    // One worker, so plug-in calls run one at a time.
    _pluginPool = std::make_unique<asio::thread_pool>(1);
    _images = std::make_unique<ImageCache>(
        _loop, ImageCache::Hooks{
                   [this](int w, int h, std::vector<unsigned char>&& rgba) {
                       return createTexture(w, h, std::move(rgba));
                   },
                   [this](std::uint64_t id) { destroyTexture(id); }, [this] { requestFrame(); },
                   [this](bool isError, const std::string& text) { log(isError, text); }, nullptr,
                   nullptr});
    _picker = std::make_unique<FolderPicker>(
        _loop, [this](bool isError, const std::string& text) { log(isError, text); },
        [this] { requestFrame(); });
    _picker->setOwner(_view.nativeHandle());
    // Posted before the thread exists, so initialise() is the first handler the loop runs.
    asio::post(_loop, [this] { initialise(); });
    // Held until start() returns; the thread's own lock at the next line waits for it, so
    // _threadId is set before any UI-thread code compares against it.
    std::lock_guard started(_startMutex);  // _threadId is known before the loop runs
    _thread = std::thread([this] {
        { std::lock_guard wait(_startMutex); }
        // run() returns normally only once the loop is stopped; an exception escaping a handler is
        // logged and the loop resumes.
        for (;;) {
            try {
                _loop.run();
                break;
            } catch (const std::exception& e) {
                log(true, std::string("uncaught error on the UI thread: ") + e.what());
            } catch (...) {
                log(true, "uncaught error on the UI thread");
            }
        }
    });
    _threadId = _thread.get_id();
}

void UiRuntime::stop() {
    // Helpers are stopped first and the pool joined, so nothing they own posts work or reads the
    // runtime after the loop ends.
    if (_picker) _picker->stop();
    if (_images) _images->stop();
    if (_pluginPool) _pluginPool->join();
    _guard.reset();
    _loop.stop();
    // After the join no handler runs, so the ImGui context below is destroyed on the caller's
    // thread.
    if (_thread.joinable()) _thread.join();
    _frameTimes.flush();
    // The average divides by built plus skipped frames: 500 ms over 90 built and 10 skipped prints
    // 5 ms.
    if (_imgui && std::getenv("ORVEL_ENGINE_DEBUG") && _framesBuilt > 0)
        std::fprintf(stderr,
                     "orvel engine: %llu frames, %.3f ms average on the UI thread, %llu unchanged "
                     "not presented\n",
                     static_cast<unsigned long long>(_framesBuilt),
                     std::chrono::duration<double, std::milli>(_buildTime).count() /
                         double(_framesBuilt + _framesSkipped),
                     static_cast<unsigned long long>(_framesSkipped));
    if (_imgui) {
        // The builder is dropped before the context it draws with.
        _builder = nullptr;
        clearTheme();
        ImGui::DestroyContext(_imgui);
        _imgui = nullptr;
    }
}

void UiRuntime::initialise() {
    _imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(_imgui);
    ImGuiIO& io = ImGui::GetIO();
    // Null file names keep ImGui from reading or writing its settings and log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.BackendPlatformName = "orvel";
    io.BackendRendererName = "orvel";
    // Lets ImGui split large meshes with vertex offsets instead of running out of 16-bit indices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    installKeyMap(io);
    applyStyle(_scale);
    loadFonts();
    try {
        // A throwing entry is logged and the runtime still builds frames.
        _entry(this);
    } catch (const std::exception& e) {
        log(true, std::string("application entry failed: ") + e.what());
    }
    // _earliest starts at the clock's epoch, so this builds the first frame at once.
    want(0ms);
}

void UiRuntime::loadFonts() {
    ImGuiIO& io = ImGui::GetIO();
    std::string warning = _fonts.load(*io.Fonts, _engine.assetsPath, _scale, _extraGlyphs);
    _fontsDirty = false;
    if (!warning.empty()) log(false, "fonts: " + warning);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // The size is computed in size_t so width times height times 4 cannot overflow int.
    std::vector<unsigned char> rgba(pixels, pixels + std::size_t(w) * h * 4);
    // The old atlas texture is queued for destruction; id 0 means none was made yet.
    if (_fontTexture) destroyTexture(_fontTexture);
    _fontTexture = createTexture(w, h, std::move(rgba));
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(_fontTexture)));
    // The pixels were copied into rgba, so ImGui's CPU copy can go.
    io.Fonts->ClearTexData();
    ImFont* fonts[4] = {_fonts.get(FontRole::body), _fonts.get(FontRole::displayLarge),
                        _fonts.get(FontRole::displayMedium), _fonts.get(FontRole::icon)};
    setTheme(_scale, fonts, [this] { requestFrame(); });
}

void UiRuntime::reloadFonts() {
    asio::post(_loop, [this] {
        // No context exists before initialise() or after stop(), so there is nothing to reload.
        if (!_imgui) return;
        loadFonts();
        want(0ms);
    });
}

const std::vector<std::string>& UiRuntime::arguments() const {
    return _engine.arguments;
}

void UiRuntime::setFrameBuilder(std::function<void()> build) {
    _builder = std::move(build);
    requestFrame();
}

void UiRuntime::requestFrame() {
    if (std::this_thread::get_id() == _threadId) {
        // A request made by the builder during the frame marks it as animating, and afterFrame
        // then asks again at the animation gap.
        if (_building) {
            _animate = true;  // asked while drawing: the drawing animates
            return;
        }
        want(kInputGap);
        return;
    }
    // Calls from other threads are coalesced: only the first posts a handler until that handler
    // clears the flag.
    if (!_requestPosted.exchange(true))
        asio::post(_loop, [this] {
            _requestPosted = false;
            want(kInputGap);
        });
}

void UiRuntime::onInput(const InputEvent& event) {
    // Drops skip the input queue; event.code carries how many paths the system offered, with
    // negatives treated as 0.
    if (event.kind == InputEvent::Kind::drop) {
        asio::post(_loop, [this, offered = event.code, paths = event.paths]() mutable {
            deliverDrop(std::move(paths), std::size_t(std::max(offered, 0)));
        });
        return;
    }
    _input.push(event);
    requestFrame();
}

void UiRuntime::setDropHandler(std::function<void(std::vector<std::string>)> handler) {
    _onDrop = std::move(handler);
}

void UiRuntime::deliverDrop(std::vector<std::string> paths, std::size_t offered) {
    // offered is at least the number of paths converted: 3 paths with offered 0 count as 3
    // offered.
    offered = std::max(offered, paths.size());
    if (paths.size() > kMaxDroppedPaths) paths.resize(kMaxDroppedPaths);
    if (offered > kMaxDroppedPaths)
        log(false, "dropped " + std::to_string(offered) + " paths; passing on the first " +
                       std::to_string(kMaxDroppedPaths));
    std::size_t refused = 0;
    // Empty and non-UTF-8 paths are removed after truncation, so they are counted only among the
    // paths kept.
    std::erase_if(paths, [&](const std::string& p) {
        const bool bad = p.empty() || !isUtf8(p);
        refused += bad;
        return bad;
    });
    if (refused > 0)
        log(false, "dropped paths left out (empty or not UTF-8): " + std::to_string(refused));
    if (paths.empty() || !_onDrop) return;
    try {
        _onDrop(std::move(paths));
    } catch (const std::exception& e) {
        log(true, std::string("drop handler failed: ") + e.what());
    }
    // The handler may change state, so a frame follows it.
    requestFrame();
}

void UiRuntime::onPresented() {
    // Next-frame callbacks belong to the platform thread (they show the window).
    for (auto& cb : _engine.takeNextFrameCallbacks()) cb.callback(cb.userData);
    // Clearing _inFlight on the UI thread lets a request made while the frame was in flight build
    // now.
    asio::post(_loop, [this] {
        _inFlight = false;
        schedule();
    });
}

void UiRuntime::want(Clock::duration minGap) {
    _wanted = true;
    // _earliest only moves earlier here: if the last frame was at 100 ms and _earliest is 133 ms,
    // want(8ms) makes it 108 ms.
    _earliest = std::min(_earliest, _lastFrame + minGap);
    schedule();
}

void UiRuntime::schedule() {
    // Nothing happens without a request, while a frame awaits presentation, or before the context
    // exists.
    if (!_wanted || _inFlight || !_imgui) return;
    if (Clock::now() >= _earliest) {
        // Bumping the generation makes any pending timer wait return without acting.
        ++_timerGeneration;
        _timerArmed = false;
        buildFrame();
        return;
    }
    // A timer already due at or before _earliest serves this request too.
    if (_timerArmed && _timerAt <= _earliest) return;
    _timerArmed = true;
    _timerAt = _earliest;
    const auto generation = ++_timerGeneration;
    // expires_at cancels the previous wait; that handler sees an old generation and returns.
    _frameTimer.expires_at(_earliest);
    _frameTimer.async_wait([this, generation](const std::error_code&) {
        if (generation != _timerGeneration) return;
        _timerArmed = false;
        schedule();
    });
}

void UiRuntime::buildFrame() {
    ImGui::SetCurrentContext(_imgui);
    ImGuiIO& io = ImGui::GetIO();
    const auto now = Clock::now();
    // The first frame assumes 1/60 s; later deltas are kept above zero because ImGui asserts a
    // positive DeltaTime.
    io.DeltaTime = _lastFrame == Clock::time_point{}
                       ? 1.0f / 60
                       : std::max(1e-4f, std::chrono::duration<float>(now - _lastFrame).count());
    _lastFrame = now;
    // Cleared before building, so requests made during the build count for the next frame.
    _wanted = false;
    _animate = false;

    // The window moved to a monitor of another DPI: sizes and glyphs follow its scale.
    if (const float scale = _view.contentScale(); scale > 0 && scale != _scale) {
        _scale = scale;
        applyStyle(_scale);
        _fontsDirty = true;
    }
    if (_fontsDirty) loadFonts();  // never between NewFrame and Render
    const ImVec2 size = _view.size();
    io.DisplaySize = size;
    io.DisplayFramebufferScale = ImVec2(1, 1);
    _input.takeInto(_pendingInput);
    const bool hadInput = !_pendingInput.empty();
    // The result, together with hadInput, tells afterFrame to keep follow-up frames coming.
    const bool moreInput = applyInputForFrame(io, _pendingInput);

    // While this is set, requestFrame from the builder marks animation instead of scheduling.
    _building = true;
    ImGui::NewFrame();
    if (_builder) {
        try {
            _builder();
        } catch (const std::exception& e) {
            log(true, std::string("frame builder failed: ") + e.what());
        }
    }
    // The module's windows must all be closed for the overlays to go on top of them; ImGui's
    // own stack check reports a builder that leaves one open.
    auto next = _overlays.draw(now);
    // The prompt is drawn last, after the builder and the overlays, in the same frame.
    if (_picker) _picker->drawPrompt();
    ImGui::Render();
    _building = false;

    ImDrawData* data = ImGui::GetDrawData();
    if (_images) _images->endFrame();
    // Queued texture work reaches the view before the frame that may use it.
    if (!_textureUpdates.empty()) _view.updateTextures(std::exchange(_textureUpdates, {}));
    // Hover settling, redraws asked for out of caution, a timer that changed nothing: frames
    // that draw what is on screen already are not presented at all.
    FrameDigest digest = digestRenderedFrame(*data, static_cast<std::uintptr_t>(_fontTexture));
    std::optional<ImVec4> damage;
    std::optional<FrameShift> shift;
    // The first frame is always presented, with no damage or shift set.
    if (_presentedAny) {
        FrameChange change = changeBetween(_lastDigest, digest);
        damage = change.damage;
        shift = change.shift;
        if (isEmpty(*damage) && !shift) {
            ++_framesSkipped;
            _buildTime += Clock::now() - now;
            // A skipped frame leaves _inFlight false, so pacing continues without waiting for
            // onPresented.
            afterFrame(now, next, moreInput || hadInput);
            return;
        }
    }
    _lastDigest = std::move(digest);
    _presentedAny = true;
    auto frame = std::make_unique<FrameSnapshot>();
    frame->damage = damage;
    frame->shift = shift;
    frame->displayPos = data->DisplayPos;
    frame->displaySize = data->DisplaySize;
    frame->framebufferScale = data->FramebufferScale;
    frame->clearColour = IM_COL32(0xF6, 0xF6, 0xF8, 0xFF);
    frame->lists.reserve(std::size_t(data->CmdListsCount));
    for (int i = 0; i < data->CmdListsCount; ++i)
        frame->lists.emplace_back(data->CmdLists[i]->CloneOutput());
    // Blocks schedule() until onPresented clears it.
    _inFlight = true;
    ++_framesBuilt;
    _view.present(std::move(frame));
    _buildTime += Clock::now() - now;
    _frameTimes.add(Clock::now() - now);
    afterFrame(now, next, moreInput || hadInput);
}

void UiRuntime::afterFrame(Clock::time_point now, std::optional<Clock::time_point> next,
                           bool input) {
    if (next) {
        _overlayTimer.expires_at(*next);
        // A replaced wait is cancelled with an error and ignored; only a timer that really expires
        // requests a frame.
        _overlayTimer.async_wait([this](const std::error_code& ec) {
            if (!ec) want(0ms);
        });
    }
    // A frame at time 0 that animated allows the next at 33 ms; otherwise at 8 ms.
    _earliest = now + (_animate ? kAnimationGap : kInputGap);
    // Input sets 3, the decrement leaves 2, and three more frames follow the input frame before
    // the count reaches 0.
    if (input) _followUps = kFollowUpFrames + 1;
    if (_followUps > 0) {
        --_followUps;
        want(kInputGap);
    }
    if (_animate) want(kAnimationGap);
}

std::uint64_t UiRuntime::createTexture(int width, int height, std::vector<unsigned char>&& rgba) {
    TextureUpdate update;
    update.kind = TextureUpdate::Kind::create;
    // Ids start at 1, so 0 can mean no texture.
    update.id = _nextTexture++;
    update.width = width;
    update.height = height;
    update.rgba = std::move(rgba);
    _textureUpdates.push_back(std::move(update));
    return _textureUpdates.back().id;
}

void UiRuntime::destroyTexture(std::uint64_t id) {
    TextureUpdate update;
    update.kind = TextureUpdate::Kind::destroy;
    update.id = id;
    _textureUpdates.push_back(std::move(update));
}

void UiRuntime::pickFolder(std::function<void(std::optional<std::string>)> done) {
    // Needs start() to have created the picker.
    _picker->pick(std::move(done));
}

ImTextureID UiRuntime::image(const std::string& path, int maxWidth, int maxHeight) {
    return _images->get(path, maxWidth, maxHeight);
}

ImFont* UiRuntime::font(FontRole role) {
    return _fonts.get(role);
}

void UiRuntime::addGlyphs(const std::string& text) {
    if (!_imgui) return;
    const std::string missing = _fonts.uncovered(text);
    // Only characters reported as uncovered are added, so text already covered triggers no font
    // rebuild.
    if (missing.empty()) return;
    _extraGlyphs += missing;
    // The fonts are rebuilt at the start of the next frame, never during one.
    _fontsDirty = true;
    requestFrame();
}

void UiRuntime::showMessageBar(const std::string& text, std::chrono::milliseconds duration) {
    _overlays.showMessageBar(text, duration, Clock::now());
    requestFrame();
}

void UiRuntime::showDialog(const std::string& title, const std::string& text,
                           const std::string& button) {
    _overlays.showDialog(title, text, button);
    requestFrame();
}

void UiRuntime::setLogSink(std::function<void(bool isError, const std::string&)> sink) {
    _logSink = std::move(sink);
}

void UiRuntime::log(bool isError, const std::string& text) {
    // Log calls from other threads are posted to the loop, so the sink and stderr are only reached
    // from the UI thread.
    if (std::this_thread::get_id() != _threadId) {
        asio::post(_loop, [this, isError, text] { log(isError, text); });
        return;
    }
    if (_logSink) {
        _logSink(isError, text);
        return;
    }
    std::fprintf(stderr, "orvel engine: %s%s\n", isError ? "error: " : "", text.c_str());
}

void UiRuntime::invokePlugin(const std::string& plugin, const std::string& method,
                             const std::string& argument,
                             std::function<void(std::optional<std::string>)> done) {
    // The handler runs on the pool thread so a slow plug-in doesn't hold up frames; done is posted
    // back and runs on the UI thread.
    asio::post(*_pluginPool, [this, plugin, method, argument, done = std::move(done)]() mutable {
        auto answer = _engine.plugins.call(plugin, method, argument);
        asio::post(_loop, [done = std::move(done), answer = std::move(answer)] { done(answer); });
    });
}

}  // namespace orvel::engine
