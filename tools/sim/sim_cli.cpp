/*
 * Turns the argument lists of the orvel-sim subcommands into their option structs. A small
 * table-driven parser walks the arguments and matches each one against a map of Spec entries. Each
 * entry's apply closure checks the value and writes it straight into the caller's options. Each
 * per-command function then checks the rules that involve several options, after the whole table
 * pass, so option order never matters. Every function returns an empty string on success,
 * otherwise one message prefixed with the command name. parseEndpoint is shared by the --listen
 * options and by demo's address check.
 */
#include "sim_cli.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <map>

namespace orvel::sim {

const char kUsage[] =
    "usage:\n"
    "  orvel-sim mgmt --listen ADDR --token CODE=XID@DEVICE_ADDR [--token CODE=redirect:HOST]\n"
    "                 [--token CODE=expired] [--token CODE=code:N] [--silent] [--hold-bind K]\n"
    "                 [--journal FILE] [--heartbeat-ms MS]\n"
    "  orvel-sim device --listen ADDR --out DIR [--sink] [--drop-after N [--drop-times K]]\n"
    "                   [--delay-reply MS] [--lose-confirm K] [--wrong-type T --wrong-times K]\n"
    "                   [--session-start-reply T] [--bad-break-point K] [--over-break-point N]\n"
    "                   [--noise-ms MS] [--close-on-accept] [--forget-on-drop]\n"
    "                   [--hold-upload-reply FILE]\n"
    "                   [--hold-content N] [--hold-confirm] [--hold-session-end]\n"
    "                   [--journal FILE] [--heartbeat-ms MS]\n"
    "  orvel-sim batch --out DIR [--pictures N] [--videos M] [--size WxH] [--unicode]\n"
    "  orvel-sim demo [--dir DIR] [--mgmt ADDR] [--device ADDR] [--code CODE]\n"
    "ADDR is an IP address, optionally with :PORT (default 8083 for mgmt, 8081 for device).\n";

std::optional<asio::ip::tcp::endpoint> parseEndpoint(const std::string& text,
                                                     std::uint16_t defaultPort,
                                                     std::string& error) {
    // The whole text is the host unless a bracket or a single colon says otherwise, which covers
    // bare IPv4 and unbracketed IPv6.
    std::string host = text;
    std::string port;
    // Bracketed IPv6; only ":" may follow the closing bracket.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) {
            error = "bad address \"" + text + "\"";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                error = "bad address \"" + text + "\"";
                return std::nullopt;
            }
            port = text.substr(close + 2);
        }
    } else if (auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    std::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        error = "bad address \"" + text + "\": expected an IP address such as 127.0.0.1";
        return std::nullopt;
    }
    std::uint16_t number = defaultPort;
    if (!port.empty() || (text.find(':') != std::string::npos && address.is_v4())) {
        unsigned value = 0;
        // from_chars takes no sign or spaces, and the end check refuses trailing text such as
        // "80x"; port 0 is refused as well.
        auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || perr != std::errc() || end != port.data() + port.size() || value == 0 ||
            value > 65535) {
            error = "bad port in \"" + text + "\"";
            return std::nullopt;
        }
        number = static_cast<std::uint16_t>(value);
    }
    return asio::ip::tcp::endpoint(address, number);
}

namespace {

// A tiny option table: each option takes a value or is a flag. "--opt=value" also works.
struct Spec {
    // Flags take no value; valued options read "--opt=value" or the next argument.
    bool takesValue;
    // Stores the parsed value into the caller's options and returns an error text, empty on
    // success; flags receive "".
    std::function<std::string(const std::string&)> apply;
};

// Stops at the first error. An option given twice is applied twice: most options keep the last
// value, --token appends each one.
std::string parseWith(const std::vector<std::string>& args,
                      const std::map<std::string, Spec>& specs, const char* command) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Only arguments starting with "--" are split, and only at the first '='. So "--token=A=B"
        // gives the name "--token" and the value "A=B".
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto it = specs.find(name);
        // The message quotes the argument as typed, including any "=value".
        if (it == specs.end()) return std::string(command) + ": unknown option \"" + args[i] + "\"";
        if (it->second.takesValue) {
            if (!value) {
                if (i + 1 >= args.size())
                    return std::string(command) + ": " + name + " needs a value";
                // The next argument is taken as the value even if it starts with "--".
                value = args[++i];
            }
        } else if (value) {
            return std::string(command) + ": " + name + " takes no value";
        }
        std::string error = it->second.apply(value.value_or(""));
        if (!error.empty()) return std::string(command) + ": " + name + ": " + error;
    }
    return "";
}

// Returns a parser that accepts only a whole decimal number in [low, high] and writes it to out,
// which is captured by reference and must outlive the closure. The range check comes before the
// cast, so T must hold the whole range. Example: "12abc" fails the end check; "+5" fails in
// from_chars.
template <typename T>
std::function<std::string(const std::string&)> number(T& out, long long low, long long high) {
    return [&out, low, high](const std::string& text) -> std::string {
        long long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
            value > high)
            return "expected a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", got \"" + text + "\"";
        out = static_cast<T>(value);
        return "";
    };
}

// Milliseconds from 0 up to one day (86,400,000); out is left unchanged on error.
std::function<std::string(const std::string&)> millis(std::chrono::milliseconds& out) {
    return [&out](const std::string& text) -> std::string {
        long long ms = 0;
        auto error = number(ms, 0, 24LL * 3600 * 1000)(text);
        if (error.empty()) out = std::chrono::milliseconds(ms);
        return error;
    };
}

// Also sets seen, so the caller can tell that a required address was given.
std::function<std::string(const std::string&)> endpoint(asio::ip::tcp::endpoint& out,
                                                        std::uint16_t port, bool& seen) {
    return [&out, port, &seen](const std::string& text) -> std::string {
        std::string error;
        auto parsed = parseEndpoint(text, port, error);
        if (!parsed) return error;
        out = *parsed;
        seen = true;
        return "";
    };
}

// Refuses an empty value, such as "--out=".
std::function<std::string(const std::string&)> text(std::string& out) {
    return [&out](const std::string& value) -> std::string {
        if (value.empty()) return "needs a non-empty value";
        out = value;
        return "";
    };
}

// Marks presence only; parseWith has already refused "--flag=value".
std::function<std::string(const std::string&)> flag(bool& out) {
    return [&out](const std::string&) -> std::string {
        out = true;
        return "";
    };
}

}  // namespace

// Each --token is parsed by parseTokenRule and appended in command-line order. --listen must
// appear.
std::string parseMgmtArgs(const std::vector<std::string>& args, MgmtOptions& out) {
    bool listen = false;
    std::map<std::string, Spec> specs = {
        {"--listen", {true, endpoint(out.listen, kMgmtPort, listen)}},
        {"--token",
         {true,
          [&out](const std::string& value) -> std::string {
              std::string error;
              auto rule = parseTokenRule(value, error);
              if (!rule) return error;
              out.tokens.push_back(*rule);
              return "";
          }}},
        {"--silent", {false, flag(out.silent)}},
        {"--hold-bind", {true, number(out.holdBind, 0, 1000000)}},
        {"--journal", {true, text(out.journal)}},
        {"--heartbeat-ms", {true, millis(out.heartbeat)}},
    };
    if (auto error = parseWith(args, specs, "mgmt"); !error.empty()) return error;
    if (!listen) return "mgmt: --listen ADDR is required";
    return "";
}

// The bool flags record whether an option was given at all. The later checks need this because a
// given value can equal the default.
std::string parseDeviceArgs(const std::vector<std::string>& args, DeviceOptions& out) {
    bool listen = false, wrongType = false, wrongTimes = false, dropTimes = false;
    std::string outDir;
    std::map<std::string, Spec> specs = {
        {"--listen", {true, endpoint(out.listen, kDevicePort, listen)}},
        {"--out", {true, text(outDir)}},
        {"--sink", {false, flag(out.sink)}},
        {"--drop-after",
         {true, number(out.dropAfter, 1, std::numeric_limits<std::int64_t>::max())}},
        {"--drop-times",
         {true,
          [&](const std::string& v) {
              // Marking presence before parsing means even a rejected value counts as given, but
              // the parse error returns first anyway.
              dropTimes = true;
              return number(out.dropTimes, 0, 1000000)(v);
          }}},
        {"--delay-reply", {true, millis(out.delayReply)}},
        {"--lose-confirm", {true, number(out.loseConfirm, 0, 1000000)}},
        {"--wrong-type",
         {true,
          [&](const std::string& v) {
              // Any 32-bit type is accepted, since the point is to answer with types the client
              // may not expect.
              wrongType = true;
              return number(out.wrongType, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max())(v);
          }}},
        {"--wrong-times",
         {true,
          [&](const std::string& v) {
              wrongTimes = true;
              return number(out.wrongTimes, 0, 1000000)(v);
          }}},
        {"--session-start-reply",
         {true,
          [&](const std::string& v) {
              // Parsed into a local so that the optional is set only when the value is valid.
              std::int32_t type = 0;
              auto error = number(type, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max())(v);
              if (error.empty()) out.sessionStartReply = type;
              return error;
          }}},
        {"--bad-break-point", {true, number(out.badBreakPoint, 0, 1000000)}},
        {"--over-break-point",
         {true, number(out.overBreakPoint, 0, std::numeric_limits<std::int32_t>::max())}},
        {"--noise-ms", {true, millis(out.noise)}},
        {"--close-on-accept", {false, flag(out.closeOnAccept)}},
        {"--forget-on-drop", {false, flag(out.forgetOnDrop)}},
        {"--hold-upload-reply",
         {true,
          [&](const std::string& v) {
              // Taken as given, unlike text(): an empty value leaves the reply hold off, because
              // the device checks for a non-empty path.
              out.holdUploadReply = v;
              return std::string();
          }}},
        {"--hold-content",
         {true, number(out.holdContent, 1, std::numeric_limits<std::int64_t>::max())}},
        {"--hold-confirm", {false, flag(out.holdConfirm)}},
        {"--hold-session-end", {false, flag(out.holdSessionEnd)}},
        {"--journal", {true, text(out.journal)}},
        {"--heartbeat-ms", {true, millis(out.heartbeat)}},
    };
    if (auto error = parseWith(args, specs, "device"); !error.empty()) return error;
    // These cross checks run after the table pass, so "--forget-on-drop --drop-after 5" and its
    // reverse behave the same.
    if (out.forgetOnDrop && out.dropAfter == 0)
        return "device: --forget-on-drop needs --drop-after";
    if (!listen) return "device: --listen ADDR is required";
    if (outDir.empty() && !out.sink) return "device: --out DIR is required (or --sink)";
    // Copied only when given, so sink mode keeps the struct's own out path.
    if (!outDir.empty()) out.out = outDir;
    if (dropTimes && out.dropAfter == 0) return "device: --drop-times needs --drop-after";
    if (wrongTimes && !wrongType) return "device: --wrong-times needs --wrong-type";
    // A lone --wrong-type applies to exactly one upload-file command.
    if (wrongType && !wrongTimes) out.wrongTimes = 1;
    return "";
}

// --size is split at its first 'x': "1280x960" gives 1280 by 960. "x960" or "1280x" fails because
// that side is empty. Each side must lie between 16 and 16384.
std::string parseBatchArgs(const std::vector<std::string>& args, BatchOptions& out) {
    std::string outDir;
    std::map<std::string, Spec> specs = {
        {"--out", {true, text(outDir)}},
        {"--pictures", {true, number(out.pictures, 0, 100000)}},
        {"--videos", {true, number(out.videos, 0, 10000)}},
        {"--size",
         {true,
          [&out](const std::string& v) -> std::string {
              auto x = v.find('x');
              std::string error = "expected WxH such as 1280x960, got \"" + v + "\"";
              if (x == std::string::npos) return error;
              if (!number(out.width, 16, 16384)(v.substr(0, x)).empty() ||
                  !number(out.height, 16, 16384)(v.substr(x + 1)).empty())
                  return error + " (each side 16 to 16384)";
              return "";
          }}},
        {"--unicode", {false, flag(out.unicode)}},
    };
    if (auto error = parseWith(args, specs, "batch"); !error.empty()) return error;
    if (outDir.empty()) return "batch: --out DIR is required";
    out.out = outDir;
    // Zero pictures and zero videos is refused, while either one alone may be zero.
    if (out.pictures + out.videos == 0) return "batch: nothing to make (no pictures, no videos)";
    return "";
}

// The addresses stay as text for the demo, but each one is checked here with its default port,
// defaults included.
std::string parseDemoArgs(const std::vector<std::string>& args, DemoOptions& out) {
    std::string dir;
    std::map<std::string, Spec> specs = {
        {"--dir", {true, text(dir)}},
        {"--mgmt", {true, text(out.mgmt)}},
        {"--device", {true, text(out.device)}},
        {"--code", {true, text(out.code)}},
    };
    if (auto error = parseWith(args, specs, "demo"); !error.empty()) return error;
    // The default directory is replaced only when --dir is given.
    if (!dir.empty()) out.dir = dir;
    std::string error;
    if (!parseEndpoint(out.mgmt, kMgmtPort, error) ||
        !parseEndpoint(out.device, kDevicePort, error))
        return "demo: " + error;
    return "";
}

}  // namespace orvel::sim
