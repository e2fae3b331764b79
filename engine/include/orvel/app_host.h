// What the application module receives from the engine.
//
// The module is a shared library (`app.so` on Linux, beside the engine in the data directory)
// linked against the engine library, which exports Dear ImGui 1.86: the module draws with the
// plain ImGui API into the one context the engine owns, and must not link ImGui itself.
//
// Entry: the engine looks up `orvel_app_main` (or the entry-point name given by the host) and
// calls it once, on the UI thread, with the host. Everything the module does afterwards runs on
// that thread: the engine runs `loop()` there until shutdown and builds every frame as an event
// on the same loop, so the module needs no locks. Only `requestFrame()` may be called from other
// threads.
//
// Frames: the engine draws when input arrives, when `requestFrame()` is called and when one of
// its own overlays animates; otherwise it stays idle. A frame builder that wants to animate calls
// `requestFrame()` while building; such frames come at a modest rate (about 30 per second).
// Message bar and dialog are drawn by the engine over the module's frame.
//
// Shutdown: the host destroys the view controller; the engine stops the loop (pending handlers
// are dropped), joins its threads, then unloads the module. Objects the module keeps alive must
// not outlive that: destroy them from the loop's executor or in static destructors that do not
// touch the engine.
#ifndef ORVEL_APP_HOST_H_
#define ORVEL_APP_HOST_H_

#include <imgui.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel/taskbar.h"

namespace orvel {

// Text roles of the theme: body text, the display-large style (black, 20) and the
// display-medium style (0xFF999999, 16), and the symbol font (Material Design Icons, see
// orvel/icons.h). The body font also carries the symbols, so icons can be written inline.
enum class FontRole { body, displayLarge, displayMedium, icon };

class AppHost {
  public:
    virtual ~AppHost() = default;

    // The UI thread's event loop: all module logic runs here.
    virtual asio::io_context& loop() = 0;
    // Entry-point arguments from the host (the command line without the program name).
    virtual const std::vector<std::string>& arguments() const = 0;

    // Called on the UI thread between ImGui::NewFrame and ImGui::Render, once per frame. The
    // module draws into the full-screen window it opens itself (see orvel/widgets.h:
    // `beginScreen`).
    virtual void setFrameBuilder(std::function<void()> build) = 0;
    // Asks for a frame; thread-safe, coalesced.
    virtual void requestFrame() = 0;

    // Lets the user choose a folder; `done` runs on the UI thread with the path, or with nothing
    // when the user cancelled.
    virtual void pickFolder(std::function<void(std::optional<std::string>)> done) = 0;

    // A texture of the picture at `path`, decoded on a worker thread and downscaled to fit
    // within maxWidth x maxHeight pixels (proportions kept). Returns 0 until it is ready (a frame
    // follows by itself when it is) and 0 for files that cannot be decoded. Textures not asked for
    // in recent frames may be dropped to stay within the memory bound; asking again brings them
    // back. Call it every frame for what is drawn.
    virtual ImTextureID image(const std::string& path, int maxWidth, int maxHeight) = 0;

    virtual ImFont* font(FontRole role) = 0;
    // Fonts carry the common Chinese characters; texts with rarer ones (labels, folder names) are
    // named here once, and the fonts are rebuilt before the next frame when something is missing.
    virtual void addGlyphs(const std::string& text) = 0;
    // Pixels per logical unit (1 at 96 DPI).
    virtual float scale() const = 0;

    // A transient bar at the bottom of the screen.
    virtual void showMessageBar(const std::string& text, std::chrono::milliseconds duration) = 0;
    // A modal dialog with one button that closes it.
    virtual void showDialog(const std::string& title, const std::string& text,
                            const std::string& button) = 0;

    // Engine errors and warnings (undecodable pictures, a failed picker, ...) go here; before a
    // sink is set they go to standard error.
    virtual void setLogSink(std::function<void(bool isError, const std::string&)> sink) = 0;

    // Calls `method` of a plug-in registered by the host under `plugin` (see orvel/plugins.h)
    // on a worker thread; `done` runs on the UI thread with the answer, or with nothing when the
    // plug-in is not registered or does not know the method.
    virtual void invokePlugin(const std::string& plugin, const std::string& method,
                              const std::string& argument,
                              std::function<void(std::optional<std::string>)> done) = 0;

    // Files or folders dropped on the window: `handler` runs on the UI thread with their paths,
    // UTF-8, in the order the system gave them, at most 1000 of them (a path that is not UTF-8
    // is left out and logged). Without a handler drops are ignored.
    virtual void setDropHandler(std::function<void(std::vector<std::string> paths)> handler) = 0;

    // The window's title, UTF-8. Applied on the window's own thread; repeated titles cost nothing.
    virtual void setWindowTitle(const std::string& title) = 0;
    // Progress of long work on the window's taskbar button, where the desktop has one (Windows);
    // `fraction` in [0, 1] counts for `normal`, `paused` and `error`.
    virtual void setTaskbarProgress(TaskbarProgress state, double fraction) = 0;
    // Draws the user's eye to the window when it is not the one in front (the taskbar button
    // flashes); nothing when it is.
    virtual void requestAttention() = 0;
};

}  // namespace orvel

// The module's default entry point (selected by an empty entry-point name). A Windows DLL must
// export it by name.
#ifdef _WIN32
#define ORVEL_APP_ENTRY_EXPORT __declspec(dllexport)
#else
#define ORVEL_APP_ENTRY_EXPORT __attribute__((visibility("default")))
#endif
extern "C" ORVEL_APP_ENTRY_EXPORT void orvel_app_main(orvel::AppHost* host);
using OrvelAppEntry = void (*)(orvel::AppHost* host);

#endif  // ORVEL_APP_HOST_H_
