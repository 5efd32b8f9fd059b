#pragma once
// A screen cast granted by the desktop's screen-cast portal
// (org.freedesktop.portal.ScreenCast), the way a Wayland desktop lets a
// program see the screen: the portal asks the user once, hands out a
// PipeWire connection with one video node, and a token that lets a later
// start skip the question. The session stays open as long as this object
// lives; its end closes it.

#include <chrono>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace krel {

struct ScreenCastRequest {
    bool window = false;     // a window instead of a monitor
    bool cursor = true;      // the pointer drawn into the pictures
    std::string restoreToken; // from the previous grant; empty the first time
};

class ScreenCastSession {
public:
    // Runs the portal's dialogue on the calling thread; waits at most
    // `timeout` for the user's answer. Throws std::runtime_error with a
    // German text when there is no portal, the user declines or the portal
    // fails.
    static std::unique_ptr<ScreenCastSession> start(const ScreenCastRequest& request,
                                                    std::chrono::milliseconds timeout);
    ~ScreenCastSession();
    ScreenCastSession(const ScreenCastSession&) = delete;
    ScreenCastSession& operator=(const ScreenCastSession&) = delete;

    // The PipeWire connection to read the node on; the caller owns it
    // afterwards (-1 once taken).
    int takeRemoteFd();
    uint32_t nodeId() const { return nodeId_; }
    // The token for the next start (empty when the portal gave none).
    const std::string& restoreToken() const { return restoreToken_; }

private:
    ScreenCastSession() = default;

    GDBusConnection* connection_ = nullptr;
    std::string sessionPath_;
    int remoteFd_ = -1;
    uint32_t nodeId_ = 0;
    std::string restoreToken_;
};

// True when the session bus has a screen-cast portal (checked quickly).
bool screenCastPortalAvailable();

} // namespace krel
