/*
 * Implements the window's side of the app. EnginePageHost passes each PageHost request of the
 * upload screen on to the engine's AppHost. OrvelWindowsApp wires the screen into the window. run
 * is meant to be called once after construction: it registers the glyphs of every fixed text,
 * creates the state over the page host and the page over both, then gives the engine a drop
 * handler and a frame builder that capture this.
 */
#include "app/orvel_windows_app.h"

#include "core/service/api_service.h"
#include "orvel/plugins.h"
#include "orvel/widgets.h"

namespace orvel {

static_assert(OrvelWindowsApp::primaryColour == 0xFFFFCE42);
// The constant is ARGB while IM_COL32 takes red, green, blue, alpha, so the top byte goes to the
// last argument; if either colour changes alone, the build stops.
static_assert(ui::primary == IM_COL32((OrvelWindowsApp::primaryColour >> 16) & 0xFF,
                                      (OrvelWindowsApp::primaryColour >> 8) & 0xFF,
                                      OrvelWindowsApp::primaryColour & 0xFF,
                                      (OrvelWindowsApp::primaryColour >> 24) & 0xFF),
              "the engine's widgets draw in the app's primary colour");

void EnginePageHost::showMessageBar(const std::string& text, std::chrono::milliseconds duration) {
    _host.showMessageBar(text, duration);
}

void EnginePageHost::dismissMessageBar() {
    // A new bar replaces the one on screen; an already expired one shows nothing.
    _host.showMessageBar("", std::chrono::milliseconds(0));
}

void EnginePageHost::showDialog(const std::string& title, const std::string& text,
                                const std::string& button) {
    // The glyphs are registered before the dialog is drawn, so every character of the title, text
    // and button is in the font.
    _host.addGlyphs(title + text + button);
    _host.showDialog(title, text, button);
}

void EnginePageHost::pickFolder(std::function<void(std::optional<std::string>)> done) {
    _host.pickFolder(std::move(done));
}

void EnginePageHost::redraw() {
    _host.requestFrame();
}

void EnginePageHost::addGlyphs(const std::string& text) {
    _host.addGlyphs(text);
}

void EnginePageHost::setWindowTitle(const std::string& title) {
    _host.setWindowTitle(title);
}

void EnginePageHost::setTaskbarProgress(TaskbarState state, double fraction) {
    static constexpr TaskbarProgress kShown[] = {TaskbarProgress::none, TaskbarProgress::normal,
                                                 TaskbarProgress::paused, TaskbarProgress::error};
    // kShown is indexed by the enum's integer value, so its order must follow TaskbarState: none,
    // normal, paused, error.
    _host.setTaskbarProgress(kShown[static_cast<int>(state)], fraction);
}

void EnginePageHost::requestAttention() {
    _host.requestAttention();
}

void EnginePageHost::keepAwake(bool on) {
    if (on)
        _keepAwake->hold();
    else
        _keepAwake->release();
}

void EnginePageHost::openUrl(const std::string& url, std::function<void(bool)> done) {
    // Only an answer of exactly "true" counts as opened; a missing answer or any other text
    // reports false, and an empty done is skipped.
    _host.invokePlugin(ORVEL_PLUGIN_URL_LAUNCHER, "launch", url,
                       [done = std::move(done)](std::optional<std::string> answer) {
                           if (done) done(answer && *answer == "true");
                       });
}

OrvelWindowsApp::OrvelWindowsApp(AppHost& host) : _host(host), _pageHost(host) {}

// The one literal among the constants holds the separate words the detail line joins at run time,
// so their characters reach the font too.
void OrvelWindowsApp::run() {
    // Every text the screen can show, so the fonts carry them from the first frame.
    for (const char* text :
         {texts::titleConnected,    texts::titleLogin,        texts::disconnectTooltip,
          texts::codeLabel,         texts::connectButton,     texts::errorTitle,
          texts::errorEmptyCode,    texts::errorButton,       texts::deviceLabel,
          texts::folderChosen,      texts::chooseHint,        texts::emptyHint,
          texts::chooseButton,      texts::uploadButton,      texts::statusWait,
          texts::statusUploading,   texts::statusEnd,         texts::uploadBusy,
          texts::assetSkipped,      texts::fileFailed,        texts::uploadRefused,
          "资源 个 已 用时 剩余 ·", texts::missingThumbnail,  texts::missingCover,
          texts::missingPicture,    texts::missingVideo,      texts::emptyFile,
          texts::badName,           texts::unreadable,        texts::willBeSkipped,
          texts::dropConnectFirst,  texts::dropOneFolder,     texts::dropNotFolder,
          texts::countDelivered,    texts::countHeld,         texts::countSkipped,
          texts::countFailed,       texts::coverWithoutVideo, texts::openReceipts,
          texts::openReceiptsFailed})
        _host.addGlyphs(text);
    _state = std::make_unique<UploadPageState>(_pageHost);
    // The page keeps a reference to the state; since _page is declared after _state, it is also
    // destroyed first.
    _page = std::make_unique<UploadPage>(_host, *_state);
    // ModuleLifetime::shutdown clears this callback before it resets the app, so the captured this
    // is not used after the app is gone.
    ApiService::dismissToast() = [this] { _pageHost.dismissMessageBar(); };
    // A folder dropped on the window is chosen as if picked.
    _host.setDropHandler(
        [this](std::vector<std::string> paths) { _state->_dropPaths(std::move(paths)); });
    // Every frame the engine asks for rebuilds the page from the state; requestFrame asks for the
    // first one.
    _host.setFrameBuilder([this] { _page->build(); });
    _host.requestFrame();
}

}  // namespace orvel
