#pragma once
// One running instance per user and mode, and the hand-over to it. On Linux
// the instance lock is an flock on "krel-play{suffix}.lock" and the running
// instance listens on the Unix socket "krel-play{suffix}.sock", both in
// $XDG_RUNTIME_DIR (else in a 0700 folder named after the user id under the
// temporary folder). The socket takes only peers of the same user and
// understands "open-overlay", "close" (answered with "ok" once the instance
// has ended) and the remote commands of remote_command.h (answered with "ok"
// once the action has run).
//
// On Windows the instance lock is the named mutex "Local\KREL_Play_Single"
// followed by the suffix (a mutex left behind by a copy that crashed counts
// as free), and the hand-over travels as a UTF-8 text in WM_COPYDATA to the
// running instance's message-only main window "KrelPlayMain" followed by
// the suffix. The message's result answers it: TRUE once an action has run.
// "close" is answered at once; the sender then waits for the process to end.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace krel {

#ifndef _WIN32
// The folder for lock and socket; empty (and logged) when none can be used
// safely, for example a fallback folder that another user owns.
std::filesystem::path instanceRuntimeDirectory();
#endif

class InstanceLock {
public:
    // Opens (creates) the lock file for the mode's suffix without locking.
    explicit InstanceLock(const std::string& suffix);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock if no other process holds it.
    bool tryLock();
    // Waits up to `timeout` for the holder to let go.
    bool waitLock(std::chrono::milliseconds timeout);
    void release();

private:
#ifdef _WIN32
    std::wstring name_;
    void* mutex_ = nullptr; // HANDLE
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

// The running instance's end of the socket: listens while it exists and
// calls the handlers on the main thread. `onClose` gets a reply function to
// call once the instance has shut down (it may outlive the listener);
// `onCommand` gets every other line and says whether it knew it.
class InstanceListener {
public:
    using Reply = std::function<void()>;
    static std::unique_ptr<InstanceListener> start(const std::string& suffix, std::function<void()> onOpenOverlay,
                                                   std::function<void(Reply)> onClose,
                                                   std::function<bool(const std::string&)> onCommand);
    virtual ~InstanceListener() = default;
};

// A second start's side: sends "open-overlay" (no answer awaited). False
// when no instance listens.
bool askRunningToOpenOverlay(const std::string& suffix);
// Sends a remote command's line and waits up to `timeout` for its "ok".
enum class RemoteReply { Done, NotRunning, NoAnswer };
RemoteReply sendToRunning(const std::string& suffix, std::string_view line, std::chrono::milliseconds timeout);
// Sends "close" and waits up to `timeout` for the instance to end.
void closeRunningInstance(const std::string& suffix, std::chrono::milliseconds timeout);

} // namespace krel
