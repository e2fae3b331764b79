/*
 * Simulates the device side: it accepts TCP links, decodes their frames, and answers upload-file,
 * session-start and session-end commands. It writes streamed content into files under out, or only
 * counts it in sink mode, and injects the faults set in DeviceOptions. DeviceServer owns the
 * options, the journal and the fault counters that all connections share. Each accepted socket
 * gets a DeviceConnection whose run loop reads, feeds a FrameDecoder with itself as the sink, then
 * sends the replies gathered in its outbox. Resume offsets come from the file size on disk or from
 * _sinkHeld, so a client that reconnects hears how much is already held.
 */
#include "sim_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvel::sim {

using asio::experimental::as_tuple;
namespace fs = std::filesystem;

// Types 0, 1 and 3 name a folder; any other type gives "", which _upload refuses.
std::string kindFolder(std::int64_t type) {
    switch (type) {
        case 0:
            return "image";
        case 1:
            return "thumbImage";
        case 3:
            return "video";
        default:
            return "";
    }
}

namespace {

// No client numbers a file like this: nobody's session has it.
constexpr std::int32_t kNoiseFileId = 0x7FFFFF00;

// A device file name must stay inside its kind's folder.
bool safeName(const std::string& name) {
    // Refuses "", ".", ".." and any name containing '/', '\\' or NUL. The string is built with
    // length 3 so that the NUL counts. Example: "a/b.jpg" is refused.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The top-level fields of an upload-file command that the device acts on. The whole body is still
// checked as JSON, but only these are kept, so no document is built for each of thousands of small
// files a second. A field holds its value when that is a scalar, an empty object or array in
// place of a nested one; a key given twice keeps its last value, as a parsed document would.
struct CommandFields {
    bool object = false;  // the body is one JSON object
    std::optional<Json> filename, fileSize, type, fileId;
};

// SAX handler that keeps only the wanted fields. _depth 1 means directly inside the top-level
// object. A nested container there is stored as an empty object or array, and everything deeper is
// skipped, so {"filename":{"x":1}} leaves filename as {}.
class CommandFieldsSax {
  public:
    explicit CommandFieldsSax(CommandFields& out) : _out(out) {}

    bool null() { return _value(Json(nullptr)); }
    bool boolean(bool v) { return _value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return _value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return _value(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return _value(Json(v)); }
    // Strings below the top level, or under unwanted keys, are dropped without building a Json.
    bool string(Json::string_t& v) {
        return _depth == 1 && _field ? _value(Json(std::move(v))) : true;
    }
    bool binary(Json::binary_t&) { return _value(Json(nullptr)); }
    // _value runs before the depth is raised, so a nested object is recorded in its parent field.
    // The top-level object itself, at depth 0, is stored nowhere.
    bool start_object(std::size_t) {
        if (_depth == 0) _out.object = true;
        _value(Json::object());
        ++_depth;
        return true;
    }
    bool end_object() {
        --_depth;
        return true;
    }
    bool start_array(std::size_t) {
        _value(Json::array());
        ++_depth;
        return true;
    }
    bool end_array() {
        --_depth;
        return true;
    }
    // Each top-level key re-targets _field; unknown keys select nothing, so their values are
    // dropped.
    bool key(Json::string_t& k) {
        if (_depth != 1) return true;
        _field = k == "filename"   ? &_out.filename
                 : k == "fileSize" ? &_out.fileSize
                 : k == "type"     ? &_out.type
                 : k == "fileId"   ? &_out.fileId
                                   : nullptr;
        return true;
    }
    // Returning false aborts the parse, and the cleared fields make _upload refuse the command.
    bool parse_error(std::size_t, const std::string&, const Json::exception&) {
        _out = CommandFields{};  // not JSON: no object at all
        return false;
    }

  private:
    // A value at the top level of the object goes to the field its key named.
    bool _value(Json v) {
        if (_depth == 1 && _field) *_field = std::move(v);
        return true;
    }

    CommandFields& _out;
    int _depth = 0;
    // Field named by the last top-level key, or null when that key is not wanted.
    std::optional<Json>* _field = nullptr;
};

// The form every client writes: one compact object of plain texts (printable ASCII, no escape)
// and integers. Such text is JSON with the same values; false for anything else.
bool plainCommandFields(std::string_view t, CommandFields& out) {
    // Reads one quoted string from the front of t and fails on control characters, non-ASCII or
    // backslashes. Failing here only means the slower full parser takes over.
    auto plainText = [&t](std::string_view& value) {
        if (t.empty() || t.front() != '"') return false;
        size_t end = 1;
        while (end < t.size() && t[end] != '"') {
            const auto c = static_cast<unsigned char>(t[end]);
            if (c < 0x20 || c >= 0x7F || c == '\\') return false;
            ++end;
        }
        if (end == t.size()) return false;
        value = t.substr(1, end - 1);
        t.remove_prefix(end + 1);
        return true;
    };
    // Any whitespace, anywhere, also makes this fast path fail.
    if (t.size() < 2 || t.front() != '{') return false;
    t.remove_prefix(1);
    CommandFields fields;
    fields.object = true;
    bool first = true;
    // "}" is accepted right away only for "{}". After a comma the next token must be a key, so
    // "{\"a\":1,}" fails.
    while (!(first && !t.empty() && t.front() == '}')) {
        std::string_view key;
        if (!plainText(key) || t.empty() || t.front() != ':') return false;
        t.remove_prefix(1);
        std::optional<Json>* field = key == "filename"   ? &fields.filename
                                     : key == "fileSize" ? &fields.fileSize
                                     : key == "type"     ? &fields.type
                                     : key == "fileId"   ? &fields.fileId
                                                         : nullptr;
        Json value;
        if (std::string_view text; !t.empty() && t.front() == '"') {
            if (!plainText(text)) return false;
            value = std::string(text);
        } else {
            // Only integers: "1.5" stops at '.', then fails the separator check, and goes to the
            // full parser.
            const bool negative = !t.empty() && t.front() == '-';
            if (negative) t.remove_prefix(1);
            size_t n = 0;
            while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
            // At most 18 digits, no leading zero: a JSON integer that fits in 64 bits.
            if (n == 0 || n > 18 || (n > 1 && t.front() == '0')) return false;
            std::int64_t v = 0;
            for (size_t i = 0; i < n; ++i) v = v * 10 + (t[i] - '0');
            t.remove_prefix(n);
            // Non-negative values are stored as unsigned and negative ones as signed, matching the
            // number kinds a JSON parser would give.
            value = negative ? Json(-v) : Json(static_cast<std::uint64_t>(v));
        }
        if (field) *field = std::move(value);
        first = false;
        if (t.empty()) return false;
        if (t.front() == '}') break;
        if (t.front() != ',') return false;
        t.remove_prefix(1);
    }
    // Anything after the closing brace, such as a newline, sends the body to the full parser.
    if (t.size() != 1) return false;  // only the closing brace is left
    out = std::move(fields);
    return true;
}

// Tries the fast path first. Otherwise the SAX pass checks the whole text, and a body that is not
// JSON yields fields with object false, such as "{".
CommandFields commandFields(std::string_view text) {
    CommandFields fields;
    if (plainCommandFields(text, fields)) return fields;
    CommandFieldsSax sax(fields);
    if (!Json::sax_parse(text.begin(), text.end(), &sax)) fields = CommandFields{};
    return fields;
}

}  // namespace

// One accepted link. The run and noise coroutines hold shared pointers to it, while the server
// keeps only weak ones. Upload state lives here, but fault counters and held offsets are shared
// through the server.
class DeviceConnection : public FrameSink, public std::enable_shared_from_this<DeviceConnection> {
  public:
    DeviceConnection(DeviceServer& device, std::shared_ptr<Link> link, int conn)
        : _dev(device),
          _link(std::move(link)),
          _conn(conn),
          _delay(_link->socket().get_executor()) {}
    ~DeviceConnection() override { _closeFile(); }

    asio::awaitable<void> run();
    asio::awaitable<void> noise();
    // Cancelling _delay wakes a reply delay, a poll for the reply hold, or a silent hold, so run
    // can see the closed link and end.
    void close() {
        _link->close();
        _delay.cancel();
    }

    bool onFrame(const Frame& frame) override;
    bool onContent(ByteView data) override;
    bool onContentEnd() override;

  private:
    // State of the upload this connection is receiving. held is the count of bytes stored, which
    // is also the resume offset. runStart and runBytes mark the stretch of content not yet
    // reported to the journal.
    struct Current {
        bool active = false;
        std::string rel;
        std::int32_t fileId = 0;
        std::int64_t size = 0;
        std::int64_t held = 0;
        std::int64_t runStart = 0;
        std::int64_t runBytes = 0;
        int fd = -1;
        // Looked up once per upload, not per chunk (hash map entries stay put as it grows).
        std::int64_t* linkBytes = nullptr;
        // Stays null outside sink mode.
        std::int64_t* sinkHeld = nullptr;
    };

    void _upload(const Frame& frame, const CommandFields& body);
    void _reply(std::int32_t type, std::int32_t cmdId, ByteView data = {});
    void _complete(bool dropping);
    void _endRun(const char* why);
    void _closeFile();
    void _fail(const char* why, Json detail = Json::object());
    // The link goes silent from here on.
    void _hold(const char* moment);

    DeviceServer& _dev;
    std::shared_ptr<Link> _link;
    int _conn;
    asio::steady_timer _delay;
    bool _holdOutbox = false;    // it holds a reply to an upload-file command
    std::vector<Bytes> _outbox;  // sent once the bytes at hand are decoded (and delayed)
    Current _file;
    std::unordered_map<std::string, std::int64_t> _connBytes;  // content per file on this link
    // Content bytes received but not stored; reported when the content frame ends.
    std::int64_t _stray = 0;
    // Set by a drop fault or by a failure; the run loop closes the link with this reason after the
    // current feed.
    const char* _dropWhy = nullptr;
    // Once set, the run loop keeps the link open but sends nothing more.
    bool _holding = false;
};

// Text frames and binary frames without an id are logged unless they are heartbeats, and are never
// answered. Id frames are dispatched by type. Content frames never arrive here, because the
// decoder streams them to onContent.
bool DeviceConnection::onFrame(const Frame& frame) {
    if (frame.flag == kTextFlag) {
        if (frame.text().substr(0, 5) != "heart")
            _dev._journal.write("ignored", {{"conn", _conn}, {"text", std::string(frame.text())}});
        return true;
    }
    if (frame.flag == kBinFlag) {
        if (frame.type != kHeartbeatType)
            _dev._journal.write("ignored", {{"conn", _conn}, {"type", frame.type}});
        return true;
    }
    // Journal entries are built only when someone reads them (a sink that takes thousands of
    // small files a second must not be the limit of a benchmark): the whole body is parsed for
    // them alone.
    Json body;
    if (_dev._journal.enabled()) {
        // Parsed without exceptions; text that is not JSON is logged as null.
        body = Json::parse(frame.text(), nullptr, false);
        _dev._journal.write("command", {{"conn", _conn},
                                        {"type", frame.type},
                                        {"cmdId", frame.cmdId},
                                        {"body", body.is_discarded() ? Json(nullptr) : body}});
    }
    switch (frame.type) {
        case 1000:
            _upload(frame, commandFields(frame.text()));
            break;
        case 1009:
            _dev._journal.write("sessionStart", {{"conn", _conn}, {"cmdId", frame.cmdId}});
            // The reply type is 0 unless --session-start-reply gives another.
            _reply(_dev._options.sessionStartReply.value_or(0), frame.cmdId);
            break;
        case 1011:
            // sessionId comes from body, which is parsed only when the journal is enabled.
            _dev._journal.write(
                "sessionEnd",
                {{"conn", _conn},
                 {"cmdId", frame.cmdId},
                 {"sessionId", body.is_object() && body.contains("sessionId") ? body["sessionId"]
                                                                              : Json(nullptr)}});
            // One-shot across all connections: only the first session-end command is held.
            // Returning false stops decoding.
            if (_dev._holdSessionEnd) {
                _dev._holdSessionEnd = false;
                _hold("sessionEnd");
                return false;
            }
            _reply(1011, frame.cmdId);
            break;
        default:
            // Command types not handled above are answered with type 0.
            _reply(0, frame.cmdId);
            break;
    }
    return true;
}

// Checks the command, then tries the faults in a fixed order: wrong type, bad breakPoint, over
// breakPoint. A fault answers and returns before any file is opened. Otherwise it opens or creates
// the file and replies with the bytes already held.
void DeviceConnection::_upload(const Frame& frame, const CommandFields& body) {
    // Fields count only when the body was a single object.
    auto field = [&](const std::optional<Json>& value) -> const Json* {
        return body.object && value ? &*value : nullptr;
    };
    const Json* name = field(body.filename);
    const Json* size = field(body.fileSize);
    const Json* kind = field(body.type);
    const Json* id = field(body.fileId);
    std::string folder =
        kind && kind->is_number_integer() ? kindFolder(kind->get<std::int64_t>()) : "";
    if (!name || !name->is_string() || !safeName(name->get<std::string>()) || !size ||
        !size->is_number_integer() || size->get<std::int64_t>() < 0 || folder.empty()) {
        // No reply type means "refused" to the client; any unknown one makes it resend.
        _dev._journal.write("rejected", {{"conn", _conn}, {"cmdId", frame.cmdId}});
        _reply(-1, frame.cmdId);
        return;
    }
    // Without an integer fileId, the command id stands in as the file's id in confirmations.
    std::int32_t fileId = id && id->is_number_integer() ? id->get<std::int32_t>() : frame.cmdId;
    // The hold applies to whatever reply this command produces, faults included.
    if (!_dev._options.holdUploadReply.empty()) _holdOutbox = true;
    if (_dev._wrongLeft > 0) {
        --_dev._wrongLeft;
        std::int32_t type = _dev._options.wrongType;
        Bytes data;
        if (type >= 1002 && type <= 1007) {  // the client reads a file id from such types
            appendBe32(data, 0);
            appendBe32(data, fileId);
        }
        _dev._journal.write("wrongType", {{"conn", _conn}, {"cmdId", frame.cmdId}, {"type", type}});
        _reply(type, frame.cmdId, data);
        return;
    }
    if (_dev._badBreakPointsLeft > 0) {
        --_dev._badBreakPointsLeft;
        _dev._journal.write("badBreakPoint", {{"conn", _conn}, {"cmdId", frame.cmdId}});
        // The breakPoint is sent as the string "0", not as a number.
        _reply(1000, frame.cmdId, asBytes(Json{{"breakPoint", "0"}}.dump()));
        return;
    }
    // A negative setting turns this fault off. Example: fileSize 100 with --over-break-point 5
    // claims 105.
    if (_dev._options.overBreakPoint >= 0) {
        // Claims to hold more than the whole file; nothing is stored and no transfer starts.
        const std::int64_t claim = size->get<std::int64_t>() + _dev._options.overBreakPoint;
        _dev._journal.write("overBreakPoint",
                            {{"conn", _conn}, {"cmdId", frame.cmdId}, {"breakPoint", claim}});
        _reply(1000, frame.cmdId, asBytes(Json{{"breakPoint", claim}}.dump()));
        return;
    }
    // Only one upload per connection is open. A new command closes the journal run and the file of
    // the previous one.
    _endRun("new upload");
    _closeFile();
    std::string rel = folder + "/" + name->get<std::string>();
    Current next;
    next.rel = rel;
    next.fileId = fileId;
    next.size = size->get<std::int64_t>();
    // Taken from the file on disk or from the sink map, so a later connection resumes where an
    // earlier one stopped.
    next.held = _dev._held(rel);
    next.runStart = next.held;
    // The file is opened only when bytes are missing, or when it should be empty so that it gets
    // created. There is no O_TRUNC, so existing bytes stay and new ones are written at offset
    // held.
    if (!_dev._options.sink && (next.held < next.size || next.size == 0)) {
        std::error_code ec;
        fs::create_directories(_dev._options.out / folder, ec);
        next.fd = ::open((_dev._options.out / rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (next.fd < 0) {
            _fail("cannot open file", {{"file", rel}});
            return;
        }
    }
    // An upload that is already complete, or has size 0, is not active. Its file closes at once,
    // and any content sent for it counts as stray.
    next.active = next.held < next.size;
    next.linkBytes = &_connBytes[rel];
    if (_dev._options.sink) next.sinkHeld = &_dev._sinkHeld[rel];
    _file = next;
    if (!_file.active) _closeFile();
    if (_dev._journal.enabled()) {
        _dev._journal.write("breakPoint", {{"conn", _conn},
                                           {"cmdId", frame.cmdId},
                                           {"fileId", fileId},
                                           {"file", rel},
                                           {"fileSize", next.size},
                                           {"breakPoint", next.held}});
    }
    // Example: a 100-byte file with 40 bytes on disk gets {"breakPoint":40}.
    const std::string reply = "{\"breakPoint\":" + std::to_string(next.held) + "}";
    _reply(1000, frame.cmdId, asBytes(reply));
}

// Handles each slice of a content frame. The drop and hold thresholds count the bytes this link
// carried for this file, held in linkBytes. Example: --drop-after 1000, 900 bytes already carried,
// and a 300-byte slice: n becomes 100 and the link drops.
bool DeviceConnection::onContent(ByteView data) {
    if (!_file.active) {
        _stray += static_cast<std::int64_t>(data.size());
        return true;
    }
    auto n = static_cast<std::int64_t>(data.size());
    bool dropping = false;
    const auto& opt = _dev._options;
    if (opt.dropAfter > 0 && _dev._dropsLeft > 0) {
        // The limit can be 0 or less when earlier bytes already reached it; the max clamps n to 0.
        std::int64_t limit = opt.dropAfter - *_file.linkBytes;
        if (n >= limit) {
            n = std::max<std::int64_t>(limit, 0);
            dropping = true;
        }
    }
    bool holding = false;
    if (!dropping && _dev._holdContent) {
        std::int64_t limit = opt.holdContent - *_file.linkBytes;
        if (n >= limit) {
            n = std::max<std::int64_t>(limit, 0);
            holding = true;
        }
    }
    // Bytes beyond the announced size are counted but not stored.
    std::int64_t store = std::min(n, _file.size - _file.held);
    if (_file.fd >= 0) {
        const std::uint8_t* p = data.data();
        std::int64_t left = store;
        std::int64_t at = _file.held;
        while (left > 0) {
            // Loops over short writes. Writing at offset held grows the file in place even after a
            // reconnect.
            ssize_t w = ::pwrite(_file.fd, p, static_cast<std::size_t>(left), at);
            if (w <= 0) {
                _fail("write failed", {{"file", _file.rel}});
                return false;
            }
            p += w;
            at += w;
            left -= w;
        }
    }
    _file.held += store;
    _file.runBytes += store;
    *_file.linkBytes += n;
    // The part of n beyond the file's end becomes stray.
    _stray += n - store;
    // Mirrors the progress into the server map, so the next upload-file command in sink mode hears
    // it.
    if (_file.sinkHeld) *_file.sinkHeld = _file.held;
    // One-shot: stopping the decoder here lets the run loop go silent, with the file left short.
    if (holding) {
        _dev._holdContent = false;
        _hold("content");
        return false;
    }
    // A drop that lands exactly on the last byte still completes the file, but its confirmation is
    // marked dropped.
    if (_file.held >= _file.size) _complete(dropping);
    // _complete may have started a confirm hold.
    if (_holding) return false;
    if (dropping && opt.forgetOnDrop) {
        // The device loses the file: the next upload-file command hears breakPoint 0 again.
        if (_file.fd >= 0 && ::ftruncate(_file.fd, 0) != 0) {
            _fail("truncate failed", {{"file", _file.rel}});
            return false;
        }
        // The file was not truncated in sink mode, so only the map entry is reset.
        if (_file.sinkHeld) *_file.sinkHeld = 0;
    }
    // Counts down the shared drop budget. Returning false stops decoding, and the run loop closes
    // the link with _dropWhy.
    if (dropping) {
        --_dev._dropsLeft;
        _dev._journal.write("drop", {{"conn", _conn},
                                     {"file", _file.rel},
                                     {"fileId", _file.fileId},
                                     {"after", opt.dropAfter},
                                     {"held", _file.held}});
        _endRun("drop");
        _dropWhy = "dropped by fault option";
        return false;
    }
    return true;
}

// Reports the stray bytes once per content frame, then resets the count.
bool DeviceConnection::onContentEnd() {
    if (_stray > 0) {
        _dev._journal.write("stray", {{"conn", _conn}, {"bytes", _stray}});
        _stray = 0;
    }
    return true;
}

// Chooses the confirmation's fate in order: dropped, held, lost, then sent. A sent one is a binary
// 1002 frame carrying a zero word and the file id. It goes to the outbox without a reply entry in
// the journal.
void DeviceConnection::_complete(bool dropping) {
    _endRun("complete");
    if (_dev._journal.enabled()) {
        _dev._journal.write(
            "completed",
            {{"conn", _conn}, {"file", _file.rel}, {"fileId", _file.fileId}, {"size", _file.size}});
    }
    _file.active = false;
    _closeFile();
    const char* fate = "sent";
    if (dropping) {
        fate = "dropped";
    } else if (_dev._holdConfirm) {
        _dev._holdConfirm = false;
        fate = "held";
        _holding = true;
    } else if (_dev._confirmsToLose > 0) {
        --_dev._confirmsToLose;
        fate = "lost";
    } else {
        Bytes data;
        appendBe32(data, 0);
        appendBe32(data, _file.fileId);
        _outbox.push_back(encodeBinary(1002, data));
    }
    if (_dev._journal.enabled())
        _dev._journal.write("confirm", {{"conn", _conn}, {"fileId", _file.fileId}, {"fate", fate}});
    if (_holding) _hold("confirm");
}

// Clearing the outbox discards replies already queued from the same read, so the client hears
// nothing at all.
void DeviceConnection::_hold(const char* moment) {
    _endRun("hold");
    _holding = true;
    _outbox.clear();
    _dev._journal.write("hold", {{"conn", _conn},
                                 {"moment", moment},
                                 {"file", _file.rel},
                                 {"fileId", _file.fileId},
                                 {"held", _file.held}});
}

// Logs one content entry for the bytes stored since runStart, then starts a new run at the current
// offset.
void DeviceConnection::_endRun(const char* why) {
    if (_file.runBytes > 0 && _dev._journal.enabled()) {
        _dev._journal.write("content", {{"conn", _conn},
                                        {"file", _file.rel},
                                        {"fileId", _file.fileId},
                                        {"offset", _file.runStart},
                                        {"bytes", _file.runBytes},
                                        {"end", why}});
    }
    _file.runStart = _file.held;
    _file.runBytes = 0;
}

void DeviceConnection::_closeFile() {
    if (_file.fd >= 0) ::close(_file.fd);
    _file.fd = -1;
}

// There is no reply for the command. The run loop closes the link after the current feed because
// _dropWhy is set.
void DeviceConnection::_fail(const char* why, Json detail) {
    detail["conn"] = _conn;
    detail["why"] = why;
    _dev._journal.write("error", std::move(detail));
    _dropWhy = why;
}

// Each reply is an id frame echoing the command id, queued for the run loop to send.
void DeviceConnection::_reply(std::int32_t type, std::int32_t cmdId, ByteView data) {
    if (_dev._journal.enabled())
        _dev._journal.write("reply", {{"conn", _conn}, {"cmdId", cmdId}, {"type", type}});
    _outbox.push_back(encodeWithId(type, cmdId, data));
}

// Sends a binary 1003 frame every noise interval with kNoiseFileId, until the link closes or the
// timer is cancelled.
asio::awaitable<void> DeviceConnection::noise() {
    // Progress messages for a file no session has, sent whatever else the link does.
    asio::steady_timer timer(_link->socket().get_executor());
    while (!_link->closed()) {
        timer.expires_after(_dev._options.noise);
        auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
        if (ec || _link->closed()) break;
        Bytes data;
        appendBe32(data, 0);
        appendBe32(data, kNoiseFileId);
        _link->send(encodeBinary(1003, data));
    }
}

// After each read and feed it checks, in order: a hold, a drop or failure, a decoder error, then
// queued replies. Each of the first three ends the loop. Replies go out only after the whole read
// is decoded, the reply hold and the reply delay.
asio::awaitable<void> DeviceConnection::run() {
    if (_dev._options.closeOnAccept) {
        _link->close();
        _dev._journal.write("closed", {{"conn", _conn}, {"why", "closed on accept"}});
        co_return;
    }
    if (_dev._options.noise.count() > 0) {
        asio::co_spawn(
            _link->socket().get_executor(), [self = shared_from_this()] { return self->noise(); },
            asio::detached);
    }
    // Large reads keep the sink far from being the bottleneck: one read, then only arithmetic.
    std::vector<std::uint8_t> buffer(1 << 20);
    // Content frames stream without a size cap on their total, while other frames are buffered up
    // to 16 MiB.
    FrameDecoder decoder(16 << 20, kContentType);
    const char* why = "closed by peer";
    while (!_link->closed()) {
        auto [ec, n] = co_await _link->socket().async_read_some(asio::buffer(buffer),
                                                                as_tuple(asio::use_awaitable));
        if (ec) {
            // A read error after stop() closed the link is put down to the simulator, not to the
            // peer.
            if (_link->closed()) why = "closed by simulator";
            break;
        }
        auto status = decoder.feed(ByteView(buffer.data(), n), *this);
        if (_holding) {
            // Silent until the simulator stops: the client sees neither an answer nor a close.
            _delay.expires_at(asio::steady_timer::time_point::max());
            co_await _delay.async_wait(as_tuple(asio::use_awaitable));
            why = "closed by simulator";
            break;
        }
        if (_dropWhy) {
            why = _dropWhy;
            break;
        }
        if (status == FrameDecoder::Status::badFlag || status == FrameDecoder::Status::badLength) {
            why = status == FrameDecoder::Status::badFlag ? "bad flag" : "bad length";
            break;
        }
        // With nothing queued, the loop reads again.
        if (_outbox.empty()) continue;
        // Held until the test says so: what it does to the client's files meanwhile happens
        // between the command and its reply, however slow the machine.
        while (std::exchange(_holdOutbox, false) && !_link->closed()) {
            std::error_code ec;
            // Polls every 10 ms until the named file exists; exchange clears the flag when the
            // file is found.
            if (std::filesystem::exists(_dev._options.holdUploadReply, ec)) break;
            _holdOutbox = true;
            _delay.expires_after(std::chrono::milliseconds(10));
            co_await _delay.async_wait(as_tuple(asio::use_awaitable));
        }
        if (_link->closed()) break;
        if (_dev._options.delayReply.count() > 0) {
            _delay.expires_after(_dev._options.delayReply);
            co_await _delay.async_wait(as_tuple(asio::use_awaitable));
            if (_link->closed()) break;
        }
        // Everything the bytes at hand called for goes out in one write.
        if (_outbox.size() == 1) {
            _link->send(std::move(_outbox.front()));
        } else {
            Bytes all;
            for (const auto& frame : _outbox) all.insert(all.end(), frame.begin(), frame.end());
            _link->send(std::move(all));
        }
        _outbox.clear();
    }
    // Reports any unlogged content, closes the file and the link, then records the reason.
    _endRun("closed");
    _closeFile();
    _link->close();
    _dev._journal.write("closed", {{"conn", _conn}, {"why", why}});
}

// Binds the listener and opens the journal, throwing if the journal cannot be opened. It then
// copies the fault settings into counters that every connection consumes. Drops stay at zero
// without --drop-after.
DeviceServer::DeviceServer(asio::io_context& io, DeviceOptions options)
    : _io(io), _options(std::move(options)), _acceptor(listenOn(io, _options.listen)) {
    if (!_journal.open(_options.journal))
        throw std::runtime_error("cannot open journal " + _options.journal);
    _dropsLeft = _options.dropAfter > 0 ? _options.dropTimes : 0;
    _confirmsToLose = _options.loseConfirm;
    _holdContent = _options.holdContent > 0;
    _holdConfirm = _options.holdConfirm;
    _holdSessionEnd = _options.holdSessionEnd;
    _wrongLeft = _options.wrongTimes;
    _badBreakPointsLeft = _options.badBreakPoint;
}

void DeviceServer::start() {
    _journal.write("listening", {{"address", toText(endpoint())},
                                 {"out", _options.sink ? "" : _options.out.string()},
                                 {"sink", _options.sink}});
    // Accepting runs on the io_context; nothing is served until it runs.
    asio::co_spawn(_io, _accept(), asio::detached);
}

// Closing the acceptor ends the accept loop; each live connection is closed through its weak
// pointer.
void DeviceServer::stop() {
    std::error_code ec;
    _acceptor.close(ec);
    for (auto& weak : _conns)
        if (auto conn = weak.lock()) conn->close();
    _conns.clear();
}

// In sink mode the held count comes from the map; otherwise it is the file's size on disk, and 0
// when the file is missing.
std::int64_t DeviceServer::_held(const std::string& rel) {
    if (_options.sink) {
        auto it = _sinkHeld.find(rel);
        return it == _sinkHeld.end() ? 0 : it->second;
    }
    std::error_code ec;
    auto size = fs::file_size(_options.out / rel, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Accept errors are skipped while the acceptor is open. Connection numbers start at 1. Each link
// starts its heartbeat before its session runs. Expired weak pointers are pruned on each accept.
asio::awaitable<void> DeviceServer::_accept() {
    for (;;) {
        auto [ec, socket] = co_await _acceptor.async_accept(as_tuple(asio::use_awaitable));
        if (ec) {
            if (!_acceptor.is_open()) co_return;
            continue;
        }
        auto link = std::make_shared<Link>(std::move(socket));
        int conn = ++_connections;
        _journal.write("accepted", {{"conn", conn}, {"peer", link->peer()}});
        link->start(_options.heartbeat, encodeBinary(kHeartbeatType));
        auto session = std::make_shared<DeviceConnection>(*this, link, conn);
        std::erase_if(_conns, [](auto& w) { return w.expired(); });
        _conns.push_back(session);
        asio::co_spawn(
            _io, [session] { return session->run(); }, asio::detached);
    }
}

}  // namespace orvel::sim
