// Replies awaited by key, each with a time limit. All limits of a table share one timer set for
// the earliest of them, and an entry's limit goes with the entry: a batch of 50,000 files keeps
// no idle timers behind it, and no timer is made per request.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/async.h"
#include "core/protocol/mscmd.h"

namespace orvel {

using PendingReply = Pending<MsCmdPtr>;  // completed with a message, or with nullptr (nothing)
using PendingReplyPtr = std::shared_ptr<PendingReply>;

// The reply to the command sent with this cmdId.
struct CommandKey {
    int64_t id = 0;
    auto operator<=>(const CommandKey&) const = default;
};
// The device's confirmation of the file with this fileId.
struct FileKey {
    int64_t id = 0;
    auto operator<=>(const FileKey&) const = default;
};
// What the device link waits for: replies to commands and confirmations of files.
using DeviceKey = std::variant<CommandKey, FileKey>;

// The command a received key text names: only the decimal form we send ourselves, so "041",
// "+41" or "41 " answer nothing.
inline std::optional<CommandKey> commandKeyOf(std::string_view text) {
    int64_t id = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, id);
    if (text.empty() || ec != std::errc() || stop != end || std::to_string(id) != text) {
        return std::nullopt;
    }
    return CommandKey{id};
}

// How a key shows in the log.
inline std::string keyText(const CommandKey& k) {
    return std::to_string(k.id);
}
inline std::string keyText(const FileKey& k) {
    return "windows_" + std::to_string(k.id);
}
inline std::string keyText(const DeviceKey& k) {
    return std::visit([](const auto& key) { return keyText(key); }, k);
}

template <class Key>
class PendingReplies {
  public:
    using Clock = std::chrono::steady_clock;

    struct Hooks {
        // An open entry reached its limit; it has been completed with nothing and removed.
        std::function<void(const Key&)> timedOut;
        // When set, an entry's limit keeps running after it was completed (answered, given up or
        // failed), and this is called when that limit ends.
        std::function<void(const Key&)> completedBeforeLimit;
    };

    explicit PendingReplies(asio::any_io_executor ex, Hooks hooks = {})
        : timer_(std::move(ex)), hooks_(std::move(hooks)) {}
    ~PendingReplies() {
        *alive_ = false;
        timer_.cancel();
        for (auto& [key, entry] : open_) entry.reply->complete(nullptr);
    }
    PendingReplies(const PendingReplies&) = delete;
    PendingReplies& operator=(const PendingReplies&) = delete;

    // A reply awaited under key. An open entry under the same key is completed with nothing: one
    // reply can answer only one of them. A limit of zero or less means none.
    PendingReplyPtr expect(const Key& key, std::chrono::milliseconds limit) {
        auto reply = std::make_shared<PendingReply>(timer_.get_executor());
        auto [it, inserted] = open_.try_emplace(key);
        if (!inserted) {
            Entry old = std::move(it->second);
            old.reply->complete(nullptr);
            dropLimit(old);
        }
        it->second = Entry{reply, deadlines_.end()};
        if (limit.count() > 0) {
            it->second.deadline = deadlines_.emplace(Clock::now() + limit, Limit{key, reply});
            arm();
        }
        return reply;
    }

    // Completes the open entry under key with msg; false when nothing waited there.
    bool complete(const Key& key, const MsCmdPtr& msg) {
        auto it = open_.find(key);
        if (it == open_.end()) return false;
        Entry entry = std::move(it->second);
        open_.erase(it);
        entry.reply->complete(msg);
        dropLimit(entry);
        return true;
    }

    // The caller is done with reply: completed with nothing when still open, and removed.
    void settle(const Key& key, const PendingReplyPtr& reply) {
        if (!reply) return;
        reply->complete(nullptr);
        auto it = open_.find(key);
        if (it == open_.end() || it->second.reply != reply) return;
        Entry entry = std::move(it->second);
        open_.erase(it);
        dropLimit(entry);
    }

    // Every open entry is completed with nothing; none is open afterwards.
    void failAll() {
        auto open = std::move(open_);
        open_.clear();
        for (auto& [key, entry] : open) {
            entry.reply->complete(nullptr);
            dropLimit(entry);
        }
    }

    size_t size() const { return open_.size(); }
    bool contains(const Key& key) const { return open_.count(key) != 0; }
    // Limits still running (open entries, and completed ones whose end is still to be heard).
    size_t runningLimits() const { return deadlines_.size(); }

  private:
    struct Limit {
        Key key;
        PendingReplyPtr reply;
    };
    using Deadlines = std::multimap<Clock::time_point, Limit>;
    struct Entry {
        PendingReplyPtr reply;
        typename Deadlines::iterator deadline;
    };

    void dropLimit(Entry& entry) {
        if (entry.deadline == deadlines_.end() || hooks_.completedBeforeLimit) return;
        deadlines_.erase(std::exchange(entry.deadline, deadlines_.end()));
        if (deadlines_.empty()) disarm();
    }

    void disarm() {
        if (!armedFor_) return;
        armedFor_.reset();
        ++generation_;
        timer_.cancel();
    }

    // The timer is set for the earliest limit; a later one is set when the timer fires.
    void arm() {
        if (deadlines_.empty()) return disarm();
        const auto first = deadlines_.begin()->first;
        if (armedFor_ && *armedFor_ <= first) return;
        armedFor_ = first;
        const uint64_t generation = ++generation_;
        timer_.expires_at(first);
        std::weak_ptr<bool> alive = alive_;
        timer_.async_wait([this, alive, generation](const asio::error_code& ec) {
            auto owner = alive.lock();
            if (ec || !owner || !*owner || generation != generation_) return;
            armedFor_.reset();
            onLimits();
        });
    }

    void onLimits() {
        const auto now = Clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            Limit limit = std::move(deadlines_.begin()->second);
            deadlines_.erase(deadlines_.begin());
            if (limit.reply->isCompleted()) {
                if (hooks_.completedBeforeLimit) hooks_.completedBeforeLimit(limit.key);
                continue;
            }
            limit.reply->complete(nullptr);
            if (auto it = open_.find(limit.key);
                it != open_.end() && it->second.reply == limit.reply) {
                open_.erase(it);
            }
            if (hooks_.timedOut) hooks_.timedOut(limit.key);
        }
        arm();
    }

    asio::steady_timer timer_;
    Hooks hooks_;
    std::map<Key, Entry> open_;
    Deadlines deadlines_;
    std::optional<Clock::time_point> armedFor_;
    uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel
