// The transfer of one file's content: chunks read ahead on the file worker, each sent as one
// binary frame straight from the reader's buffer, progress coalesced to what a screen can show.
#include <chrono>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/base/print.h"
#include "core/base/timing.h"
#include "core/upload/engine_state.h"
#include "core/upload/file_reader.h"
#include "core/upload/folder_model.h"
#include "core/upload/upload_engine.h"

// GCC 12 reports asio's coroutine frames as freed by a mismatched delete once a coroutine here
// grows another suspension point; asio's frames use its own new and delete in pairs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orvel {

namespace {

// Progress events per file at most every this often; the last chunk's always goes out.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

void putBe32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

void writeChunkHeader(uint8_t* out, size_t chunk) {
    putBe32(out, static_cast<uint32_t>(kFlagBin));
    putBe32(out + 4, static_cast<uint32_t>(4 + chunk));
    putBe32(out + 8, 1001);
}

// Sends the bytes since the last progress event, with where the file stands after them (a resend
// from 0 starts the file again on the screen).
void reportProgress(detail::EngineState& s, uint64_t session, int64_t& unreported, int64_t pos,
                    const UploadItemPtr& item) {
    s.handlerController.add(event::FileProgress{session, item, std::exchange(unreported, 0), pos});
}

void logFileSize(const UploadItem& item) {
    std::string line = "文件大小: ";
    line.reserve(96);
    line.append(std::to_string(item.fileSize)).append(" ===  fileName: ").append(item.fileName);
    logPrint(line.append("===================== "));
}

}  // namespace

void prepareForTurn(asio::any_io_executor ex, const UploadItemPtr& item,
                    std::shared_ptr<BatchDirs> dirs) {
    if (!item) return;
    item->prepared.reset();  // what was read for an earlier turn is not checked for this one
    // What was read with the measuring serves one turn at most; a later turn reads afresh.
    auto content = std::exchange(item->content, nullptr);
    if (!item->filePath || !item->measured || item->fileSize <= 0 ||
        item->fileSize > static_cast<int64_t>(kChunkSize))
        return;
    item->prepared = std::make_shared<PreparedFile>(
        std::move(ex), item->batchFolder, *item->filePath, *item->measured,
        static_cast<size_t>(item->fileSize), kChunkHeaderSize, std::move(content), std::move(dirs));
}

const char* transferFailureText(int result) {
    switch (result) {
        case kTransferShortRead:
            return "the file is shorter than when it was measured";
        case kTransferChanged:
            return "the file changed since it was measured";
        default:
            return "";
    }
}

int UploadEngine::_settled(const FileKey& key, const PendingReplyPtr& confirmation, int result) {
    if (confirmation) _s->requestMap.settle(key, confirmation);
    return result;
}

Awaitable<int> UploadEngine::_sendPrepared(UploadItemPtr item, std::string path) {
    auto& s = *_s;
    const uint64_t session = s.runningSession;
    const auto prepared = std::exchange(item->prepared, nullptr);
    const auto ready = co_await prepared->result();
    switch (ready.status) {
        case ChunkReader::Status::ok:
            break;
        case ChunkReader::Status::openFailed: {
            logPrint("文件打开失败: " + path + " (" + ready.reason + ")");
            const bool replaced =
                ready.problem == FileProblem::link || ready.problem == FileProblem::notRegular;
            co_return replaced ? kTransferChanged : kTransferOpenFailed;
        }
        case ChunkReader::Status::changed:
            logPrint("文件已改变, 停止传输: " + path + " (" + ready.reason + ")");
            co_return kTransferChanged;
        case ChunkReader::Status::shortRead:
            logPrint("文件读取的字节少于文件大小, 停止传输: " + path + " (" + ready.reason + ")");
            co_return kTransferShortRead;
        case ChunkReader::Status::readError:
            logPrint("upload file error ---- err: " + path + ": " + ready.reason +
                     "  time:" + nowText() + "  ");
            co_return kTransferSendFailed;
    }
    logFileSize(*item);
    // The whole file is one frame, already in memory: it goes out from here, no hand-off.
    const FileKey key{item->fileId};
    auto confirmation = _createRemoteCompleter(key);
    const size_t n = prepared->size();
    writeChunkHeader(prepared->frame(), n);
    auto link = s.connection;
    std::vector<asio::const_buffer> frame{asio::buffer(prepared->frame(), kChunkHeaderSize + n)};
    const bool sent = link && co_await link->_sendBuffers(std::move(frame));
    if (!sent) co_return _settled(key, confirmation, kTransferSendFailed);
    auto reply = co_await confirmation->wait();
    _settled(key, confirmation, 0);
    if (!reply || reply->type != 1002) co_return kTransferSendFailed;
    int64_t unreported = static_cast<int64_t>(n);
    reportProgress(s, session, unreported, static_cast<int64_t>(n), item);
    co_return kTransferConfirmed;
}

Awaitable<int> UploadEngine::_sendFile(UploadItemPtr item, int64_t breakPoint) {
    auto& s = *_s;
    const uint64_t session = s.runningSession;
    if (breakPoint > 0) {
        _emit(event::FileResumed{session, item, breakPoint});
        logPrint("存在断点========================== breakPoint: " + std::to_string(breakPoint));
    }
    if (!item->filePath) co_return kTransferOpenFailed;
    const FileKey confirmationKey{item->fileId};
    const std::string path = pathToUtf8(*item->filePath);
    // Read for this turn; a resume reads the file afresh.
    if (item->prepared && breakPoint == 0) {
        const int result = co_await _sendPrepared(item, path);
        co_return result;
    }
    item->prepared.reset();
#ifdef __linux__
    constexpr size_t readAhead = 0;  // the kernel reads ahead; chunks go from its pages
#else
    constexpr size_t readAhead = 3;
#endif
    ChunkReader reader(s.ex, item->batchFolder, *item->filePath, item->measured, breakPoint,
                       item->fileSize, kChunkSize, kChunkHeaderSize, readAhead);
    const auto opened = co_await reader.open();
    if (opened.status == ChunkReader::Status::openFailed) {
        logPrint("文件打开失败: " + path + " (" + opened.reason + ")");
        // What was measured is gone and something else is in its place: not the announced file.
        const bool replaced =
            opened.problem == FileProblem::link || opened.problem == FileProblem::notRegular;
        co_return item->measured&& replaced ? kTransferChanged : kTransferOpenFailed;
    }
    if (opened.status == ChunkReader::Status::ok && !item->measured) {
        // Nothing was measured when it was queued: what is open now is the file from here on,
        // provided it still has the size that was announced.
        if (opened.identity.size == item->fileSize) item->measured = opened.identity;
    }
    if (opened.status == ChunkReader::Status::changed || !item->measured) {
        logPrint("文件已改变, 停止传输: " + path + " (" + transferFailureText(kTransferChanged) +
                 ")");
        co_return kTransferChanged;
    }
    logFileSize(*item);

    int64_t pos = breakPoint;
    int64_t unreported = 0;
    auto lastProgress = std::chrono::steady_clock::now() - kProgressInterval;  // the first goes out
#ifdef __linux__
    // Whole chunks in batches, straight from the file to the socket on the file worker; the last
    // chunk alone, once its confirmation is awaited.
    const int64_t lastStart = breakPoint + (item->fileSize - breakPoint - 1) /
                                               static_cast<int64_t>(kChunkSize) *
                                               static_cast<int64_t>(kChunkSize);
    while (pos < item->fileSize) {
        const bool last = pos >= lastStart;
        PendingReplyPtr confirmation;
        if (last) confirmation = _createRemoteCompleter(confirmationKey);
        auto link = s.connection;
        SocketPtr sock = link ? link->socket() : nullptr;
        if (!sock) co_return _settled(confirmationKey, confirmation, kTransferSendFailed);
        ChunkReader::Sent sent;
        {
            // Frames of others (heartbeats) wait until these are out.
            auto guard = co_await sock->writeLock.scoped();
            if (sock->destroyed || link->socket() != sock)
                co_return _settled(confirmationKey, confirmation, kTransferSendFailed);
            const int fd = ::dup(sock->socket.native_handle());
            if (fd < 0) co_return _settled(confirmationKey, confirmation, kTransferSendFailed);
            // The first batch is one chunk, so that progress shows at once.
            const int64_t until = last                ? item->fileSize
                                  : pos == breakPoint ? pos + static_cast<int64_t>(kChunkSize)
                                                      : lastStart;
            sent = co_await reader.sendDirect(fd, until, s.timing.flushTimeout, writeChunkHeader);
        }
        link->noteSent();
        pos += sent.bytes;
        unreported += sent.bytes;
        if (sent.frameCut && link->socket() == sock) {
            // Part of a frame is on the wire: the stream cannot carry another frame.
            logPrint(
                "socket send error:" +
                std::string(sent.timedOut ? "Exception: useSocket.flush time out." : sent.reason) +
                " =====================  time:" + nowText() + " \n stack: " + currentStackTrace());
            link->closeSocket(sent.timedOut ? "flush time out" : "send error");
        }
        switch (sent.status) {
            case ChunkReader::Status::ok:
                break;
            case ChunkReader::Status::shortRead:
                logPrint("文件读取的字节少于文件大小, 停止传输: " + path + " (" + sent.reason +
                         ")");
                co_return _settled(confirmationKey, confirmation, kTransferShortRead);
            case ChunkReader::Status::changed:
                logPrint("文件已改变, 停止传输: " + path + " (" + sent.reason + ")");
                co_return _settled(confirmationKey, confirmation, kTransferChanged);
            case ChunkReader::Status::readError:
            case ChunkReader::Status::openFailed:
                logPrint("upload file error ---- err: " + path + ": " + sent.reason +
                         "  time:" + nowText() + "  ");
                co_return _settled(confirmationKey, confirmation, kTransferSendFailed);
        }
        if (sent.linkFailed || sent.timedOut) {
            if (!sent.frameCut) {
                logPrint("socket send error:" + sent.reason + " =====================  time:" +
                         nowText() + " \n stack: " + currentStackTrace());
            }
            co_return _settled(confirmationKey, confirmation, kTransferSendFailed);
        }
        if (!last) {
            if (item->status != ItemStatus::ok)
                co_return _settled(confirmationKey, confirmation, kTransferCancelled);
            const auto now = std::chrono::steady_clock::now();
            if (now - lastProgress < kProgressInterval) continue;
            co_await s.progressMutex.lock();
            s.progressMutex.unlock();
            lastProgress = now;
            reportProgress(s, session, unreported, pos, item);
            continue;
        }
        auto reply = co_await confirmation->wait();
        _settled(confirmationKey, confirmation, 0);
        if (!reply || reply->type != static_cast<int64_t>(DeviceReply::fileConfirmed))
            co_return kTransferSendFailed;
        reportProgress(s, session, unreported, pos, item);
        co_return kTransferConfirmed;
    }
    co_return kTransferSendFailed;
#else
    for (;;) {
        const auto chunk = co_await reader.next();
        switch (chunk.status) {
            case ChunkReader::Status::ok:
                break;
            case ChunkReader::Status::shortRead:
                // Never pad: the device would store bytes the file does not have.
                logPrint("文件读取的字节少于文件大小, 停止传输: " + path + " (" + chunk.reason +
                         ")");
                co_return kTransferShortRead;
            case ChunkReader::Status::changed:
                logPrint("文件已改变, 停止传输: " + path + " (" + chunk.reason + ")");
                co_return kTransferChanged;
            case ChunkReader::Status::readError:
            case ChunkReader::Status::openFailed:
                logPrint("upload file error ---- err: " + path + ": " + chunk.reason +
                         "  time:" + nowText() + "  ");
                co_return kTransferSendFailed;
        }
        pos += static_cast<int64_t>(chunk.size);
        const bool last = pos >= item->fileSize;
        PendingReplyPtr confirmation;
        if (last) confirmation = _createRemoteCompleter(confirmationKey);
        writeChunkHeader(chunk.frame, chunk.size);
        auto link = s.connection;
        std::vector<asio::const_buffer> frame{
            asio::buffer(chunk.frame, kChunkHeaderSize + chunk.size)};
        const bool sent = link && co_await link->_sendBuffers(std::move(frame));
        reader.release();
        if (!sent) co_return _settled(confirmationKey, confirmation, kTransferSendFailed);
        unreported += static_cast<int64_t>(chunk.size);
        if (!last) {
            if (item->status != ItemStatus::ok) co_return kTransferCancelled;
            const auto now = std::chrono::steady_clock::now();
            if (now - lastProgress < kProgressInterval) continue;
            co_await s.progressMutex.lock();
            s.progressMutex.unlock();
            lastProgress = now;
            reportProgress(s, session, unreported, pos, item);
            continue;
        }
        auto reply = co_await confirmation->wait();
        _settled(confirmationKey, confirmation, 0);
        if (!reply || reply->type != static_cast<int64_t>(DeviceReply::fileConfirmed))
            co_return kTransferSendFailed;
        reportProgress(s, session, unreported, pos, item);
        co_return kTransferConfirmed;
    }
#endif
}

}  // namespace orvel
