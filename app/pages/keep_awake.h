// Keeps the machine from going to sleep while an upload runs: on Windows through the UI thread's
// execution state (the system, not the display), elsewhere through logind's inhibitor, held by a
// `systemd-inhibit` child for as long as we keep it; without one there is nothing to hold.
#pragma once

#include <memory>
#include <string>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace orvel {

class KeepAwake {
  public:
    virtual ~KeepAwake() = default;
    // Both may be called again; only a change does anything. Call them from one thread (on
    // Windows the state belongs to the thread that set it).
    virtual void hold() = 0;
    virtual void release() = 0;
};

// The platform's way, or one that does nothing where there is none.
std::unique_ptr<KeepAwake> makeSystemKeepAwake();

#ifndef _WIN32
// `program --what=sleep --who=orvel --why=... --mode=block cat`, started from an argument vector
// (no shell) with a pipe of ours as the standard input of `cat`: the block lasts until we close
// the pipe or end the child, and also ends when this process dies without a word.
class InhibitorProcess final : public KeepAwake {
  public:
    static constexpr const char* kWhy = "uploading photos and videos to the phone";

    explicit InhibitorProcess(std::string program = "systemd-inhibit");
    ~InhibitorProcess() override;
    InhibitorProcess(const InhibitorProcess&) = delete;
    InhibitorProcess& operator=(const InhibitorProcess&) = delete;

    void hold() override;
    // Ends and reaps the child.
    void release() override;
    // The child holding the block, -1 when none runs (also when the program is missing).
    pid_t pid() const { return _pid; }

  private:
    std::string _program;
    pid_t _pid = -1;
    int _pipe = -1;  // write end; the child reads the other
};
#endif

}  // namespace orvel
