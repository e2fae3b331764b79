/*
 * Routes every Utils call to one shared UploadEngine kept in g_engine, which defaultEngine builds
 * on first use from the event loop's executor, an ApiService factory and the process timing. The
 * synchronous accessors go through engine() and return references into whichever engine is
 * current, so those references last only until reset. The coroutine wrappers copy the shared_ptr
 * before suspending, which keeps their engine alive until they finish. reset takes the pointer out
 * before calling shutdown, so any Utils call during or after shutdown builds a new engine instead
 * of reaching the old one.
 */
#include "core/upload/utils.h"

#include "core/base/timing.h"

namespace orvel {

namespace {

// Null before first use and again after reset; every Utils entry point reads it through
// defaultEngine.
std::shared_ptr<UploadEngine> g_engine;

std::shared_ptr<UploadEngine> defaultEngine() {
    if (!g_engine) {
        g_engine = UploadEngine::create(
            eventLoop().get_executor(),
            [](asio::any_io_executor ex) {
                // The engine gets a factory rather than a built service, so each ApiService is
                // created on whatever executor the engine passes in, always aimed at
                // envBaseHost(EnvMode::auto_).
                return std::make_unique<ApiService>(ex, envBaseHost(EnvMode::auto_));
            },
            timing());
    }
    return g_engine;
}

}  // namespace

UploadEngine& Utils::engine() {
    return *defaultEngine();
}

void Utils::reset() {
    // Exchanging first means g_engine is already null while shutdown runs; a second reset in a row
    // finds nothing and does nothing.
    if (auto engine = std::exchange(g_engine, nullptr)) engine->shutdown();
}

// The coroutines hold the engine they began with: a reset meanwhile does not pull it away.
Awaitable<Json> Utils::connectDeviceByShareToken(std::string baseUrl, std::string token) {
    auto engine = defaultEngine();
    co_return co_await engine->connectDeviceByShareToken(std::move(baseUrl), std::move(token));
}
Awaitable<MsCmdPtr> Utils::_sendMsCmd(MsCmdPtr msg) {
    auto engine = defaultEngine();
    co_return co_await engine->_sendMsCmd(std::move(msg));
}
Awaitable<void> Utils::sendFile(std::string folder, std::vector<std::string> pictures,
                                std::vector<std::string> videos) {
    auto engine = defaultEngine();
    co_await engine->sendFile(std::move(folder), std::move(pictures), std::move(videos));
}
Awaitable<void> Utils::createAndAddCmdUploadItemToQueue(int64_t type, std::string sessionId,
                                                        int64_t assetsNum) {
    auto engine = defaultEngine();
    co_await engine->createAndAddCmdUploadItemToQueue(type, std::move(sessionId), assetsNum);
}
Awaitable<void> Utils::createAndSendUploadItemToQueue(
    std::filesystem::path file, std::string fileName, int64_t fileSize, std::string sessionId,
    OrvelAssetType assetKind, std::string timestamp, std::string picture,
    std::filesystem::path batchFolder, std::optional<FileIdentity> measured) {
    auto engine = defaultEngine();
    co_await engine->createAndSendUploadItemToQueue(
        std::move(file), std::move(fileName), fileSize, std::move(sessionId), assetKind,
        std::move(timestamp), std::move(picture), std::move(batchFolder), measured);
}
// Returns the engine's int result unchanged, for the given item and breakPoint.
Awaitable<int> Utils::_sendFile(UploadItemPtr item, int64_t breakPoint) {
    auto engine = defaultEngine();
    co_return co_await engine->_sendFile(std::move(item), breakPoint);
}

// The synchronous accessors below forward to engine(), so each may build the engine, and a
// reference they return points into that engine's state until the next reset.
BroadcastChannel<UploadEvent>& Utils::handlerController() {
    return engine().handlerController();
}
PendingReplyPtr Utils::_createRemoteCompleter(const DeviceKey& key,
                                              std::optional<std::chrono::milliseconds> timeout) {
    return engine()._createRemoteCompleter(key, timeout);
}
void Utils::_onMsCmdReceived(const std::string& key, const MsCmdPtr& msg) {
    engine()._onMsCmdReceived(key, msg);
}
void Utils::_onSockedClosed() {
    engine()._onSockedClosed();
}
void Utils::closeConnect() {
    engine().closeConnect();
}
ApiService& Utils::apiService() {
    return engine().apiService();
}
const std::shared_ptr<Connection>& Utils::connection() {
    return engine().connection();
}
const std::string& Utils::deviceXid() {
    return engine().deviceXid();
}
const std::string& Utils::deviceIp() {
    return engine().deviceIp();
}
AsyncQueue<UploadItemPtr>& Utils::uploadItemQueue() {
    return engine().uploadItemQueue();
}
bool Utils::sessionRunning() {
    return engine().sessionRunning();
}
size_t Utils::pendingRequests() {
    return engine().pendingRequests();
}

}  // namespace orvel
