#include "ui/linux/soup_loopback_listener.h"

#include "config/log.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace krel {
namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = 64;
// Accepts per wake-up, so that libsoup gets to close what was pushed out.
constexpr int kAcceptBatch = 64;
constexpr auto kResourceWait = 250ms;
constexpr auto kListenRetry = 1000ms;

void dropSource(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

bool sameAddress(GSocketAddress* a, GSocketAddress* b) {
    if (a == b) return true;
    if (!G_IS_INET_SOCKET_ADDRESS(a) || !G_IS_INET_SOCKET_ADDRESS(b)) return false;
    auto* inetA = G_INET_SOCKET_ADDRESS(a);
    auto* inetB = G_INET_SOCKET_ADDRESS(b);
    return g_inet_socket_address_get_port(inetA) == g_inet_socket_address_get_port(inetB) &&
           g_inet_address_equal(g_inet_socket_address_get_address(inetA), g_inet_socket_address_get_address(inetB));
}

} // namespace

LoopbackListener::LoopbackListener(SoupServer* server, std::function<void(int)> portChanged)
    : server_(server), portChanged_(std::move(portChanged)) {}

LoopbackListener::~LoopbackListener() {
    dropSource(readable_);
    dropSource(retry_);
    dropSource(sweep_);
    if (server_) g_signal_handlers_disconnect_by_data(server_, this);
    for (auto& connection : connections_) {
        shutDown(connection);
        g_object_unref(connection.stream);
        g_object_unref(connection.remote);
    }
    if (context_) g_main_context_unref(context_);
}

int LoopbackListener::start() {
    context_ = g_main_context_ref_thread_default();
    g_signal_connect(server_, "request-read", G_CALLBACK(+[](SoupServer*, SoupServerMessage* m, gpointer self) {
                         static_cast<LoopbackListener*>(self)->requestRead(m);
                     }),
                     this);
    for (const char* signal : {"request-finished", "request-aborted"})
        g_signal_connect(server_, signal, G_CALLBACK(+[](SoupServer*, SoupServerMessage* m, gpointer self) {
                             static_cast<LoopbackListener*>(self)->requestDone(m);
                         }),
                         this);
    if (!listenOn(0)) return -1;
    watch();
    return port_;
}

// Once a second while connections are held.
void LoopbackListener::sweep() {
    if (sweep_) return;
    sweep_ = g_timeout_source_new_seconds(1);
    g_source_set_callback(
        sweep_,
        +[](gpointer self) -> gboolean {
            auto* listener = static_cast<LoopbackListener*>(self);
            listener->forgetClosed();
            listener->closeIdle();
            if (!listener->connections_.empty()) return G_SOURCE_CONTINUE;
            g_source_unref(listener->sweep_);
            listener->sweep_ = nullptr;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(sweep_, context_);
}

bool LoopbackListener::listenOn(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), kBacklog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    socket_ = std::move(fd);
    port_ = ntohs(address.sin_port);
    return true;
}

void LoopbackListener::watch() {
    dropSource(readable_);
    readable_ = g_unix_fd_source_new(socket_.get(), G_IO_IN);
    g_source_set_callback(readable_,
                          G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
                              static_cast<LoopbackListener*>(self)->acceptPending();
                              return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(readable_, context_);
}

void LoopbackListener::pause(std::chrono::milliseconds delay, bool relisten) {
    dropSource(readable_);
    dropSource(retry_);
    relistenOnRetry_ = relisten;
    retry_ = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        retry_,
        +[](gpointer self) -> gboolean {
            auto* listener = static_cast<LoopbackListener*>(self);
            g_source_unref(listener->retry_);
            listener->retry_ = nullptr;
            if (listener->relistenOnRetry_) listener->relisten();
            else listener->watch();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retry_, context_);
}

void LoopbackListener::acceptPending() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(UniqueFd(fd));
            continue;
        }
        switch (errno) {
        case EAGAIN:
            return;
        // Out of files or memory: the waiting connections stay queued
        // until some are free again.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            pause(kResourceWait, false);
            return;
        // That connection's own trouble (Linux passes network errors on).
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
            continue;
        // The listening socket itself is broken.
        default:
            relisten();
            return;
        }
    }
}

void LoopbackListener::admit(UniqueFd fd) {
    forgetClosed();
    if (connections_.size() >= kMaxConnections) {
        size_t closing = 0;
        Connection* idlest = nullptr;
        for (auto& connection : connections_) {
            if (connection.closing) ++closing;
            else if (connection.inProgress.empty() && (!idlest || connection.lastActive < idlest->lastActive))
                idlest = &connection;
        }
        // Every held connection busy, or too many still closing: this one
        // is closed again at once.
        if (!idlest || closing >= kMaxConnections) return;
        shutDown(*idlest);
    }
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd.get(), &error);
    if (!socket) {
        g_error_free(error);
        return;
    }
    fd.release(); // the socket's now
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    g_object_unref(socket);
    if (!local || !remote) {
        g_clear_object(&local);
        g_clear_object(&remote);
        g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
        g_object_unref(stream);
        return;
    }
    // Known before libsoup takes it: a request already waiting is read
    // (and reported) at once.
    connections_.push_back({stream, remote, {}, std::chrono::steady_clock::now(), false});
    sweep();
    const bool accepted = soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, &error);
    g_object_unref(local);
    if (!accepted) {
        g_error_free(error);
        g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
    }
}

// libsoup closes the stream it was given when it is done with a connection;
// the file is free from then on.
void LoopbackListener::forgetClosed() {
    std::erase_if(connections_, [](const Connection& connection) {
        if (!g_io_stream_is_closed(G_IO_STREAM(connection.stream))) return false;
        g_object_unref(connection.stream);
        g_object_unref(connection.remote);
        return true;
    });
}

void LoopbackListener::closeIdle() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& connection : connections_)
        if (!connection.closing && connection.inProgress.empty() && now - connection.lastActive >= kIdleTimeout)
            shutDown(connection);
}

// libsoup reads the end of the stream (or fails to write) and closes the
// connection itself; closing the stream under it would fail while it reads.
void LoopbackListener::shutDown(Connection& connection) {
    if (connection.closing) return;
    connection.closing = true;
    g_socket_shutdown(g_socket_connection_get_socket(connection.stream), TRUE, TRUE, nullptr);
}

LoopbackListener::Connection* LoopbackListener::connectionOf(SoupServerMessage* message) {
    GSocketAddress* remote = soup_server_message_get_remote_address(message);
    if (!remote) return nullptr;
    for (auto& connection : connections_)
        if (sameAddress(connection.remote, remote)) return &connection;
    return nullptr;
}

void LoopbackListener::requestRead(SoupServerMessage* message) {
    if (Connection* connection = connectionOf(message)) {
        connection->inProgress.push_back(message);
        connection->lastActive = std::chrono::steady_clock::now();
    }
}

void LoopbackListener::requestDone(SoupServerMessage* message) {
    if (Connection* connection = connectionOf(message)) {
        std::erase(connection->inProgress, message);
        connection->lastActive = std::chrono::steady_clock::now();
    }
}

void LoopbackListener::relisten() {
    dropSource(readable_);
    socket_ = UniqueFd();
    const int before = port_;
    if (!listenOn(before) && !listenOn(0)) {
        if (!gone_) {
            gone_ = true;
            logLine("Clips: Server lauscht nicht mehr");
            portChanged_(-1);
        }
        pause(kListenRetry, true);
        return;
    }
    logLine(fmt::format("Clips: Server lauscht wieder (Port {})", port_));
    watch();
    if (port_ != before || gone_) portChanged_(port_);
    gone_ = false;
}

} // namespace krel
