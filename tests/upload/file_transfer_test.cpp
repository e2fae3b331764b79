// Files of a batch as they are opened, measured, read and sent: no link is followed, nothing but
// a regular file is opened (and opening never waits), a file that changed since it was measured is
// never sent half old and half new, and a read error is not mistaken for a shorter file.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "core/upload/file_reader.h"
#include "core/upload/folder_model.h"
#include "core/upload/upload_engine.h"
#include "tests/upload/utils_fixture.h"

namespace orvel {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Loopback block: 127.0.23.1 - 127.0.23.254.
std::string addr(int i) {
    return "127.0.23." + std::to_string(i);
}

Bytes readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// A device that keeps the bytes of every file by kind and device name, resumes from what it holds
// and confirms whole files. `after` sees every frame once it is handled.
class Device : public ScriptedPeer {
  public:
    Device(asio::io_context& io, const std::string& address)
        : ScriptedPeer(io, address, kDevicePort) {
        script = [this](ScriptedPeer&, size_t client, const MsCmdPtr& m) {
            handle(client, m);
            if (after) after(client, m);
        };
    }
    std::map<std::string, Bytes> files;
    std::map<std::string, Json> headers;
    std::function<void(size_t client, const MsCmdPtr&)> after;
    std::string current;  // the file the chunks go to

    bool holds(const Bytes& content) const {
        for (const auto& [key, bytes] : files) {
            if (bytes == content) return true;
        }
        return false;
    }
    bool holdsAnyOf(const Bytes& content) const {
        const std::string needle(content.begin(),
                                 content.begin() + std::min<size_t>(64, content.size()));
        for (const auto& [key, bytes] : files) {
            if (std::string(bytes.begin(), bytes.end()).find(needle) != std::string::npos)
                return true;
        }
        return false;
    }

  private:
    void handle(size_t client, const MsCmdPtr& m) {
        switch (m->type) {
            case 1009:
                reply(client, 0, m->cmdId);
                break;
            case 1011:
                reply(client, 1011, m->cmdId);
                break;
            case 1000: {
                const Json h = Json::parse(m->binData->begin(), m->binData->end());
                current =
                    std::to_string(h["type"].get<int>()) + "/" + h["filename"].get<std::string>();
                headers[current] = h;
                reply(client, 1000, m->cmdId,
                      Json{{"breakPoint", static_cast<int64_t>(files[current].size())}});
                break;
            }
            case 1001: {
                auto& f = files[current];
                f.insert(f.end(), m->binData->begin(), m->binData->end());
                if (static_cast<int64_t>(f.size()) == headers[current]["fileSize"].get<int64_t>()) {
                    fileMessage(client, 1002, headers[current]["fileId"].get<int64_t>());
                }
                break;
            }
            default:
                break;
        }
    }
};

class FileTransferTest : public UtilsTest {
  public:
    fs::path root() const { return sandbox.dir / "batch"; }
    fs::path at(const std::string& sub, const std::string& name) const {
        return root() / sub / name;
    }
    std::string folder() const { return pathToUtf8(root()); }

    void addPicture(const std::string& name, size_t size, size_t thumbSize = 100) {
        writeFile(at("images", name), pattern(size, static_cast<uint8_t>(name.size())));
        writeFile(at("thumb", name), pattern(thumbSize, 7));
    }

    // Binds through a management peer and runs one session until it ends.
    void upload(Device& device, int mgmt, const std::string& deviceAddr,
                std::vector<std::string> pictures, std::vector<std::string> videos = {}) {
        ASSERT_EQ(bind(addr(mgmt), deviceAddr).begin().key(), "connectSuccess");
        spawnDetached(io.get_executor(), Utils::sendFile(folder(), pictures, videos));
        ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }, 10000ms))
            << "the session did not end";
        (void)device;
    }

    template <class E>
    static std::string reasonOf(const E& e) {
        return e.reason;
    }
};

TEST_F(FileTransferTest, MeasuringNeverFollowsALinkNorOpensAnythingButARegularFile) {
    const fs::path outside = sandbox.dir / "private";
    writeFile(outside / "secret.txt", pattern(500, 1));
    writeFile(outside / "p.jpg", pattern(500, 2));
    writeFile(at("images", "ok.jpg"), pattern(10, 3));
    writeFile(fs::path(root().string() + "-other") / "p.jpg", pattern(10, 4));
    fs::create_symlink(outside / "secret.txt", at("images", "link.jpg"));
    fs::create_directories(root() / "thumb");
    fs::create_symlink(outside, root() / "linked");  // a folder that is a link
    ASSERT_EQ(mkfifo(at("images", "fifo.jpg").c_str(), 0600), 0);
    fs::create_directories(at("images", "dir.jpg"));

    struct Case {
        fs::path file;
        FileProblem problem;
    };
    const Case cases[] = {
        {at("images", "ok.jpg"), FileProblem::none},
        {at("images", "link.jpg"), FileProblem::link},
        {root() / "linked" / "p.jpg", FileProblem::link},
        {at("images", "fifo.jpg"), FileProblem::notRegular},
        {at("images", "dir.jpg"), FileProblem::notRegular},
        {at("images", "missing.jpg"), FileProblem::missing},
        {root() / "images" / ".." / ".." / "private" / "secret.txt", FileProblem::unreadable},
        // A folder whose name merely starts with the batch folder's is not below it.
        {fs::path(root().string() + "-other") / "p.jpg", FileProblem::unreadable},
        // Paths that are not in plain form reach the same file.
        {root() / "images" / "." / "ok.jpg", FileProblem::none},
        {fs::path(root().string() + "/images//ok.jpg"), FileProblem::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        const auto m = measureBatchFile(root(), c.file);
        EXPECT_EQ(m.problem, c.problem) << m.reason;
        EXPECT_EQ(m.identity.has_value(), c.problem == FileProblem::none);
        if (m.identity) {
            EXPECT_EQ(m.identity->size, 10);
        }
        if (c.problem == FileProblem::link) {
            EXPECT_NE(m.reason.find("link"), std::string::npos);
        }
    }
}

// Thumbnails and covers are derived from the listing, not listed: each must still be a regular
// file reached without a link, or its asset is skipped and nothing of the link's target is sent.
TEST_F(FileTransferTest, LinkedThumbnailsCoversAndFoldersSkipTheirAsset) {
    struct Case {
        const char* name;
        std::function<void(FileTransferTest&, const fs::path& secret)> arrange;
        std::vector<std::string> pictures, videos;
        std::string skippedPath;  // relative to the batch
    };
    const Case cases[] = {
        {"thumbnail is a link",
         [](FileTransferTest& t, const fs::path& secret) {
             t.addPicture("p1.jpg", 1000);
             fs::remove(t.at("thumb", "p1.jpg"));
             fs::create_symlink(secret, t.at("thumb", "p1.jpg"));
         },
         {"p1.jpg", "ok.jpg"},
         {},
         "thumb/p1.jpg"},
        {"thumb folder is a link",
         [](FileTransferTest& t, const fs::path& secret) {
             writeFile(t.at("images", "p1.jpg"), pattern(1000, 5));
             fs::create_directories(secret.parent_path() / "thumbs");
             fs::copy_file(secret, secret.parent_path() / "thumbs" / "p1.jpg");
             fs::create_symlink(secret.parent_path() / "thumbs", t.root() / "thumb");
         },
         {"p1.jpg"},
         {},
         "thumb/p1.jpg"},
        {"video cover is a link",
         [](FileTransferTest& t, const fs::path& secret) {
             writeFile(t.at("videos", "video_1.mp4"), pattern(3000, 9));
             writeFile(t.at("thumb", "video_1.jpg"), pattern(50, 9));
             fs::create_symlink(secret, t.at("images", "video_1.jpg"));
         },
         {"video_1.jpg", "ok.jpg"},
         {"video_1.mp4"},
         "images/video_1.jpg"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utils::reset();
        events.clear();
        listenEvents();
        fs::remove_all(root());
        fs::remove_all(sandbox.dir / "private");
        const fs::path secret = sandbox.dir / "private" / "secret.jpg";
        Bytes secretBytes(700);  // unlike any pattern of the batch's files
        std::mt19937 random(1234);
        for (auto& b : secretBytes) b = static_cast<uint8_t>(random());
        writeFile(secret, secretBytes);
        fs::create_directories(root() / "images");
        c.arrange(*this, secret);
        const bool withOk =
            std::find(c.pictures.begin(), c.pictures.end(), "ok.jpg") != c.pictures.end();
        if (withOk) addPicture("ok.jpg", 2000);

        Device device(io, addr(10 + i));
        upload(device, 40 + i, addr(10 + i), c.pictures, c.videos);
        ++i;
        EXPECT_FALSE(device.holdsAnyOf(secretBytes)) << "the link's target reached the device";
        const auto skipped = eventsOf<event::AssetSkipped>();
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].path, std::string(pathToUtf8(root() / c.skippedPath)));
        EXPECT_NE(reasonOf(skipped[0]).find("link"), std::string::npos) << reasonOf(skipped[0]);
        if (withOk) {
            EXPECT_TRUE(device.holds(readBytes(at("images", "ok.jpg"))));
        }
    }
}

// Between the measuring and the transfer (or a resume), the file is swapped for something else.
// Nothing may block, and what the device gets is never a mix of two files.
TEST_F(FileTransferTest, AFileChangedSinceItWasMeasuredIsFailedNotMixed) {
    struct Case {
        const char* name;
        bool afterFirstChunk;  // false: before the transfer starts
        std::function<void(const fs::path&)> change;
    };
    auto replaceKeepingTimes = [](const fs::path& p) {
        // Same size and modification time, another file: only its identity tells.
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        const fs::path fresh = p.string() + ".new";
        writeFile(fresh, pattern(static_cast<size_t>(st.st_size), 200));
        const timeval times[2] = {{st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000},
                                  {st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000}};
        ASSERT_EQ(utimes(fresh.c_str(), times), 0);
        fs::rename(fresh, p);
    };
    auto rewriteInPlace = [](const fs::path& p) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(200000);
        f.write("changed", 7);
    };
    auto grow = [](const fs::path& p) {
        std::ofstream(p, std::ios::binary | std::ios::app).write("more", 4);
    };
    auto fifo = [](const fs::path& p) {
        fs::remove(p);
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    };
    auto link = [this](const fs::path& p) {
        fs::rename(p, sandbox.dir / "moved.jpg");
        fs::create_symlink(sandbox.dir / "moved.jpg", p);
    };
    const Case cases[] = {
        {"replaced, same size and time, before the resume", true, replaceKeepingTimes},
        {"rewritten in place before the resume", true, rewriteInPlace},
        {"grown before the resume", true, grow},
        {"replaced by a FIFO before the transfer", false, fifo},
        {"replaced by a link before the transfer", false, link},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utils::reset();
        events.clear();
        listenEvents();
        fs::remove_all(root());
        fs::remove(sandbox.dir / "moved.jpg");
        addPicture("a.jpg", 3 * 131072 + 11);
        addPicture("b.jpg", 1000);
        const fs::path a = at("images", "a.jpg");
        const Bytes original = readBytes(a);
        // An hour old: a write within the same clock tick as the creation still shows.
        const timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimes(a.c_str(), old), 0);

        Device device(io, addr(20 + i));
        bool changed = false;
        device.after = [&](size_t client, const MsCmdPtr& m) {
            if (changed) return;
            const auto h = device.headers.find(device.current);
            if (h == device.headers.end() || h->second["assetId"] != "a" || h->second["type"] != 0)
                return;
            if (!c.afterFirstChunk && m->type == 1000) {
                changed = true;
                c.change(a);
            } else if (c.afterFirstChunk && m->type == 1001) {
                changed = true;
                c.change(a);
                device.peer.hangUp(client);  // the link drops; the transfer resumes later
            }
        };
        upload(device, 50 + i, addr(20 + i), {"a.jpg", "b.jpg"});
        ++i;
        ASSERT_TRUE(changed);
        const auto failed = eventsOf<event::FileFailed>();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].path, std::string(pathToUtf8(a)));
        EXPECT_EQ(reasonOf(failed[0]), "the file changed since it was measured");
        EXPECT_EQ(eventsOf<event::FileConfirmed>().size(),
                  3u);  // a's thumbnail, b and its thumbnail
        for (const auto& [key, bytes] : device.files) {
            // Whatever the device holds of a's picture is a prefix of the original, nothing else.
            if (device.headers[key]["assetId"] != "a" || device.headers[key]["type"] != 0) continue;
            ASSERT_LT(bytes.size(), original.size());
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), original.begin()));
        }
        EXPECT_TRUE(device.holds(readBytes(at("images", "b.jpg"))));
    }
}

// /proc/self/mem fails reads at unmapped addresses with EIO: a real read error from the kernel.
TEST_F(FileTransferTest, AReadErrorIsLoggedAndTheFileGoesAgainNotFailedAsShorter) {
    Device device(io, addr(30));
    ASSERT_EQ(bind(addr(60), addr(30)).begin().key(), "connectSuccess");
    const auto measured = measureBatchFile("/proc/self", "/proc/self/mem");
    ASSERT_TRUE(measured.identity) << measured.reason;
    auto item = std::make_shared<UploadItem>();
    item->filePath = "/proc/self/mem";
    item->batchFolder = "/proc/self";
    item->fileId = 4242;
    item->fileSize = 4096;  // what the kernel will not give back from address 0
    item->measured = measured.identity;
    item->fileName = "mem";
    const int result = run(Utils::_sendFile(item, 0));
    EXPECT_EQ(result, kTransferSendFailed);
    EXPECT_TRUE(device.ofType(1001).empty());
    const std::string log = sandbox.log();
    const auto at = log.find("upload file error ---- err: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(std::generic_category().message(EIO), at), std::string::npos) << log;
}

TEST_F(FileTransferTest, ProgressIsCoalescedAndItsTotalsStayExact) {
    Device device(io, addr(31));
    addPicture("big.jpg", 64 * 131072 + 5, 10);
    const auto started = std::chrono::steady_clock::now();
    upload(device, 61, addr(31), {"big.jpg"});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    int64_t sum = 0;
    size_t count = 0;
    for (const auto& e : eventsOf<event::FileProgress>()) {
        if (!e.item || e.item->kind != OrvelAssetType::image) continue;
        sum += e.sent;
        ++count;
    }
    EXPECT_EQ(sum, 64 * 131072 + 5);  // the last chunk's progress still arrives
    // At most one event per 50 ms, plus the first and the last.
    EXPECT_LE(count, 2 + static_cast<size_t>(elapsed / std::chrono::milliseconds(50)));
    EXPECT_TRUE(device.holds(readBytes(at("images", "big.jpg"))));
}

// The reader checks the file again before its last chunk, so a rewrite during the transfer is
// caught even without a resume. The reader only reads ahead a few chunks, so the order is certain.
TEST_F(FileTransferTest, ReaderNoticesARewriteBeforeTheLastChunk) {
    const fs::path file = at("images", "r.jpg");
    const Bytes content = pattern(10 * 4096 + 3, 4);
    writeFile(file, content);
    const auto measured = measureBatchFile(root(), file);
    ASSERT_TRUE(measured.identity);
    struct Case {
        bool rewrite;
        ChunkReader::Status last;
    };
    for (const Case c :
         {Case{false, ChunkReader::Status::ok}, Case{true, ChunkReader::Status::changed}}) {
        ChunkReader reader(io.get_executor(), root(), file, measured.identity, 0,
                           static_cast<int64_t>(content.size()), 4096, 12);
        ASSERT_EQ(run(reader.open()).status, ChunkReader::Status::ok);
        Bytes got;
        ChunkReader::Status status = ChunkReader::Status::ok;
        for (int n = 0; n < 11 && status == ChunkReader::Status::ok; ++n) {
            const auto chunk = run(reader.next());
            status = chunk.status;
            if (status != ChunkReader::Status::ok) break;
            got.insert(got.end(), chunk.frame + 12, chunk.frame + 12 + chunk.size);
            if (n == 0 && c.rewrite) {
                struct timeval later[2];
                gettimeofday(&later[0], nullptr);
                later[0].tv_sec += 10;
                later[1] = later[0];
                ASSERT_EQ(utimes(file.c_str(), later), 0);
            }
            reader.release();
        }
        EXPECT_EQ(status, c.last);
        // Unchanged: the whole file; rewritten: everything but the last chunk.
        EXPECT_EQ(got, c.rewrite ? Bytes(content.begin(), content.begin() + 10 * 4096) : content);
    }
}

// Tests of small files read whole for their turn: 127.0.35.101 - 127.0.35.254 (the small-file
// benchmark copy uses the addresses below).
std::string turnAddr(int i) {
    return "127.0.35." + std::to_string(i);
}

// A small file is read in one go while its command is in flight. One that changed while it waited
// in the queue (after it was measured, before its command went out) must be failed, and nothing of
// it sent; the files around it go on.
TEST_F(FileTransferTest, ASmallFileChangedBeforeItsTurnIsFailedNotSent) {
    auto touchLater = [](const fs::path& p) {
        struct timeval later[2];
        gettimeofday(&later[0], nullptr);
        later[0].tv_sec += 10;
        later[1] = later[0];
        ASSERT_EQ(utimes(p.c_str(), later), 0);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"rewritten in place, same size",
         [&](const fs::path& p) {
             {
                 std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(100);
                 f.write("changed", 7);
             }
             touchLater(p);
         }},
        {"replaced, same size and time",
         [](const fs::path& p) {
             struct stat st {};
             ASSERT_EQ(stat(p.c_str(), &st), 0);
             const fs::path fresh = p.string() + ".new";
             writeFile(fresh, pattern(static_cast<size_t>(st.st_size), 201));
             const timeval times[2] = {{st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000},
                                       {st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000}};
             ASSERT_EQ(utimes(fresh.c_str(), times), 0);
             fs::rename(fresh, p);
         }},
        {"grown",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::app).write("more", 4);
         }},
        {"shrunk", [](const fs::path& p) { fs::resize_file(p, 500); }},
        {"replaced by a FIFO",
         [](const fs::path& p) {
             fs::remove(p);
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         }},
        {"replaced by a link",
         [this](const fs::path& p) {
             fs::rename(p, sandbox.dir / "moved.jpg");
             fs::create_symlink(sandbox.dir / "moved.jpg", p);
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utils::reset();
        events.clear();
        Utils::handlerController().listen([this](const UploadEvent& e) { events.push_back(e); });
        fs::remove_all(root());
        fs::remove(sandbox.dir / "moved.jpg");
        addPicture("a.jpg", 2000);
        addPicture("b.jpg", 1500);
        const fs::path b = at("images", "b.jpg");
        // An hour old: a write within the same clock tick as the creation still shows.
        const timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimes(b.c_str(), old), 0);

        Device device(io, turnAddr(101 + i));
        bool changed = false;
        std::vector<std::string> commandOrder;
        auto bQueued = [] {
            return Utils::uploadItemQueue()
                .findValue([](const UploadItemPtr& item) {
                    return item->assetId == "b" && item->kind == OrvelAssetType::image;
                })
                .has_value();
        };
        device.after = [&](size_t, const MsCmdPtr& m) {
            if (m->type == 1000) {
                const auto& h = device.headers[device.current];
                commandOrder.push_back(h["assetId"].get<std::string>() + "/" +
                                       std::to_string(h["type"].get<int>()));
            }
            // Measured and queued, its command not sent yet: b's picture waits for its turn.
            const bool bSent =
                std::find(commandOrder.begin(), commandOrder.end(), "b/0") != commandOrder.end();
            if (!changed && !bSent && bQueued()) {
                changed = true;
                c.change(b);
            }
        };
        ASSERT_EQ(bind(turnAddr(150 + i), turnAddr(101 + i)).begin().key(), "connectSuccess");
        spawnDetached(io.get_executor(), Utils::sendFile(folder(), {"a.jpg", "b.jpg"}, {}));
        ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }, 10000ms));
        ++i;
        ASSERT_TRUE(changed);
        const auto failed = eventsOf<event::FileFailed>();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].path, pathToUtf8(b));
        EXPECT_EQ(reasonOf(failed[0]), "the file changed since it was measured");
        EXPECT_EQ(eventsOf<event::FileConfirmed>().size(), 3u);  // a, its thumbnail, b's thumbnail
        // b's picture had its turn (its command went out) and not a byte of it was sent.
        EXPECT_NE(std::find(commandOrder.begin(), commandOrder.end(), "b/0"), commandOrder.end());
        for (const auto& [key, bytes] : device.files) {
            if (device.headers[key]["assetId"] == "b" && device.headers[key]["type"] == 0) {
                EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes of b's picture were sent";
            }
        }
        EXPECT_TRUE(device.holds(readBytes(at("images", "a.jpg"))));
        EXPECT_TRUE(device.holds(readBytes(at("thumb", "b.jpg"))));
    }
}

// Read for its turn, or with its measuring, a small file still shows a read that ends early or
// fails: nothing is sent, a short read fails the file and a read error lets the item go again.
TEST_F(FileTransferTest, ASmallFileReadForItsTurnStillCatchesShortReadsAndReadErrors) {
    struct Case {
        const char* name;
        fs::path folder, file;
        int64_t size;  // what the item announces
        int result;
        const char* log;
        bool readWithMeasuring;
    };
    // Kernel attribute files say 4096 bytes and hold a few: a short read the file system makes.
    const Case cases[] = {
        {"short read", "/sys/devices/system/cpu", "/sys/devices/system/cpu/online", 4096,
         kTransferShortRead, "文件读取的字节少于文件大小", false},
        {"read error", "/proc/self", "/proc/self/mem", 4096, kTransferSendFailed,
         "upload file error ---- err: ", false},
        {"short read, read with the measuring", "/sys/devices/system/cpu",
         "/sys/devices/system/cpu/online", 4096, kTransferShortRead, "文件读取的字节少于文件大小",
         true},
        {"read error, read with the measuring", "/proc/self", "/proc/self/mem", 4096,
         kTransferSendFailed, "upload file error ---- err: ", true},
    };
    Device device(io, turnAddr(200));
    ASSERT_EQ(bind(turnAddr(201), turnAddr(200)).begin().key(), "connectSuccess");
    int64_t id = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto measured = measureBatchFile(
            c.folder, c.file, nullptr, c.readWithMeasuring ? kChunkSize : 0, kChunkHeaderSize);
        if (!measured.identity) {
            ADD_FAILURE() << c.file << " is not what this test needs: " << measured.reason;
            continue;
        }
        // What the measuring read is never a part of a file: a short read leaves it out.
        EXPECT_FALSE(measured.content);
        auto item = std::make_shared<UploadItem>();
        item->content = measured.content;
        item->filePath = c.file;
        item->batchFolder = c.folder;
        item->fileId = ++id;
        item->fileSize = c.size;
        item->measured = measured.identity;
        item->fileName = c.name;
        prepareForTurn(io.get_executor(), item);
        ASSERT_TRUE(item->prepared) << "a file of one chunk is read for its turn";
        EXPECT_EQ(run(Utils::_sendFile(item, 0)), c.result);
        EXPECT_FALSE(item->prepared) << "what was read is used once";
        EXPECT_NE(sandbox.log().find(c.log), std::string::npos) << sandbox.log();
    }
    EXPECT_TRUE(device.ofType(1001).empty());
}

// Open descriptors of this process on anything below dir.
size_t descriptorsBelow(const fs::path& dir) {
    const std::string prefix = fs::canonical(dir).string() + "/";
    size_t n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && (target + "/").starts_with(prefix)) ++n;
    }
    return n;
}

// A session keeps the batch's folders open so that each file is one opening: a batch folder made
// again under the same name is a new folder for the next session, and once a session has ended
// none of its folders stays open (a stick can be taken out).
TEST_F(FileTransferTest, FoldersAreHeldForOneSessionOnly) {
    Device device(io, "127.0.43.10");
    ASSERT_EQ(bind("127.0.43.11", "127.0.43.10").begin().key(), "connectSuccess");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("session " + std::to_string(round + 1));
        events.clear();
        fs::remove_all(root());
        addPicture("a.jpg", 2000 + round, 100 + round);
        addPicture("b.jpg", 3000 + round, 200 + round);
        spawnDetached(io.get_executor(), Utils::sendFile(folder(), {"a.jpg", "b.jpg"}, {}));
        ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }, 10000ms));
        EXPECT_EQ(eventsOf<event::FileConfirmed>().size(), 4u);
        EXPECT_TRUE(eventsOf<event::AssetSkipped>().empty());
        for (const char* sub : {"images", "thumb"}) {
            for (const char* name : {"a.jpg", "b.jpg"}) {
                EXPECT_TRUE(device.holds(readBytes(at(sub, name)))) << sub << "/" << name;
            }
        }
        EXPECT_TRUE(runUntil([&] { return descriptorsBelow(root()) == 0; }, 5000ms))
            << descriptorsBelow(root()) << " descriptors still open below the batch folder";
    }
}

}  // namespace
}  // namespace orvel

#endif
