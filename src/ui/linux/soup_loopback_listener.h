#pragma once
// Hands a SoupServer the connections of a listening socket on 127.0.0.1
// that it accepts itself, because any local process can connect and
// libsoup would keep every connection and give up listening at the first
// failed accept:
// - at most kMaxConnections are held; a new one pushes out the longest idle
//   one, and is closed at once when every held one is busy;
// - a connection without a request in progress for kIdleTimeout is closed;
//   one that is sending a response (a player streaming a clip) is kept;
// - an accept that fails for lack of files or memory pauses accepting for
//   a moment; a listening socket that breaks is opened again on the same
//   port, or on a new one when that cannot be had (reported to the owner).
// Everything runs on the thread-default main context of the thread that
// calls start(), which must be the server's.

#include "config/linux/posix_io.h"

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <vector>

namespace krel {

class LoopbackListener {
public:
    static constexpr size_t kMaxConnections = 32;
    static constexpr std::chrono::seconds kIdleTimeout{5};

    // `portChanged` gets the new port after the listening socket had to
    // move, or -1 while there is none.
    LoopbackListener(SoupServer* server, std::function<void(int)> portChanged);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Listens on a free port; the port, or -1.
    int start();

private:
    struct Connection {
        GSocketConnection* stream = nullptr; // our reference
        GSocketAddress* remote = nullptr;    // the address libsoup hands back with each request
        std::vector<SoupServerMessage*> inProgress;
        std::chrono::steady_clock::time_point lastActive;
        bool closing = false;
    };

    void sweep();
    bool listenOn(int port);
    void watch();
    void pause(std::chrono::milliseconds delay, bool relisten);
    void acceptPending();
    void admit(UniqueFd fd);
    void forgetClosed();
    void closeIdle();
    void shutDown(Connection& connection);
    Connection* connectionOf(SoupServerMessage* message);
    void requestRead(SoupServerMessage* message);
    void requestDone(SoupServerMessage* message);
    void relisten();

    SoupServer* server_;
    std::function<void(int)> portChanged_;
    GMainContext* context_ = nullptr;
    UniqueFd socket_;
    int port_ = -1;
    GSource* readable_ = nullptr;
    GSource* retry_ = nullptr;
    GSource* sweep_ = nullptr;
    bool relistenOnRetry_ = false;
    bool gone_ = false; // reported as not listening
    std::vector<Connection> connections_;
};

} // namespace krel
