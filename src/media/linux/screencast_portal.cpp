// The screen-cast portal's dialogue over the session bus: CreateSession,
// SelectSources, Start (the user's choice; skipped with a valid restore
// token), OpenPipeWireRemote. Each of the first three answers through a
// Response signal on a request object, so the calls run on a connection of
// our own whose signals arrive on a main context of our own, iterated here
// until the answer comes.

#include "media/linux/screencast_portal.h"

#include "config/log.h"
#include "media/capture_source.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

namespace krel {
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr int kCallTimeoutMs = 10'000;

// Source types and cursor modes as the portal numbers them.
constexpr uint32_t kMonitor = 1, kWindow = 2;
constexpr uint32_t kCursorHidden = 1, kCursorEmbedded = 2;
// Kept until the user revokes it (the portal may keep it shorter).
constexpr uint32_t kPersistUntilRevoked = 2;

std::string errorText(const GError* error) { return error ? error->message : "unbekannt"; }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("Bildschirmfreigabe: " + what); }

std::string newToken() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("krel{}_{}", getpid(), ++counter);
}

// A property of the screen-cast interface (0 when unreadable).
uint32_t portalProperty(GDBusConnection* connection, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kPortalName, kPortalPath,
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return 0;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const uint32_t value = g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(boxed) : 0;
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
}

// One request: calls `method` and waits on `context` for its Response.
// Returns the results (a{sv}, owned) on success.
class Request {
public:
    Request(GDBusConnection* connection, GMainContext* context) : connection_(connection), context_(context) {}

    GVariant* run(const char* method, GVariant* parameters, const std::string& token,
                  std::chrono::steady_clock::time_point deadline) {
        std::string sender = g_dbus_connection_get_unique_name(connection_) + 1; // without ':'
        for (char& c : sender)
            if (c == '.') c = '_';
        const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
        // Subscribed before the call, so a quick answer is not missed.
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer self) {
                auto* request = static_cast<Request*>(self);
                g_variant_get(parameters, "(u@a{sv})", &request->response_, &request->results_);
                request->answered_ = true;
            },
            this, nullptr);

        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, kPortalName, kPortalPath, kScreenCast, method,
                                                      parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                      kCallTimeoutMs, nullptr, &error);
        if (!reply) {
            g_dbus_connection_signal_unsubscribe(connection_, subscription);
            const std::string text = errorText(error);
            g_clear_error(&error);
            fail(fmt::format("{} fehlgeschlagen ({})", method, text));
        }
        g_variant_unref(reply);

        bool late = false;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(ms.count(), 0)));
        g_source_set_callback(
            timer,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(timer, context_);
        while (!answered_ && !late)
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(connection_, subscription);

        if (!answered_) {
            g_dbus_connection_call(connection_, kPortalName, path.c_str(), "org.freedesktop.portal.Request", "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            fail("keine Antwort");
        }
        if (response_ == 1) {
            g_variant_unref(results_);
            throw SourceDeclined("Bildschirmfreigabe abgelehnt");
        }
        if (response_ != 0) {
            g_variant_unref(results_);
            fail(fmt::format("{} fehlgeschlagen (Antwort {})", method, response_));
        }
        return results_;
    }

private:
    GDBusConnection* connection_;
    GMainContext* context_;
    bool answered_ = false;
    uint32_t response_ = 2;
    GVariant* results_ = nullptr;
};

// Options with a fresh handle token (and whatever `fill` adds).
template <class Fill>
GVariant* options(std::string& token, Fill&& fill) {
    token = newToken();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    fill(builder);
    return g_variant_builder_end(&builder);
}

GDBusConnection* openSessionBus(GError** error) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (!address) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    g_free(address);
    return connection;
}

} // namespace

std::unique_ptr<ScreenCastSession> ScreenCastSession::start(const ScreenCastRequest& request,
                                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_ptr<ScreenCastSession> session(new ScreenCastSession);

    // Our own context for the Response signals of this dialogue.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct PopContext {
        GMainContext* context;
        ~PopContext() {
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        }
    } popContext{context};

    GError* error = nullptr;
    session->connection_ = openSessionBus(&error);
    if (!session->connection_) {
        const std::string text = errorText(error);
        g_clear_error(&error);
        fail(fmt::format("keine Sitzungsverbindung ({})", text));
    }
    const uint32_t version = portalProperty(session->connection_, "version");
    if (version == 0) fail("kein Portal für Bildschirmfreigaben (xdg-desktop-portal)");
    const uint32_t types = portalProperty(session->connection_, "AvailableSourceTypes");
    const uint32_t cursorModes = portalProperty(session->connection_, "AvailableCursorModes");
    const uint32_t type = request.window ? kWindow : kMonitor;
    if (!(types & type))
        fail(request.window ? "der Desktop bietet keine Fenster an – einen Monitor oder ein X11-Fenster aufnehmen"
                            : "das Portal bietet keine Monitore an");

    Request create(session->connection_, context);
    std::string token;
    GVariant* results = create.run("CreateSession", g_variant_new("(@a{sv})", options(token, [&](GVariantBuilder& b) {
                                       g_variant_builder_add(&b, "{sv}", "session_handle_token",
                                                             g_variant_new_string(newToken().c_str()));
                                   })),
                                   token, deadline);
    const char* handle = nullptr;
    if (g_variant_lookup(results, "session_handle", "&s", &handle) ||
        g_variant_lookup(results, "session_handle", "&o", &handle))
        session->sessionPath_ = handle;
    g_variant_unref(results);
    if (session->sessionPath_.empty()) fail("CreateSession ohne Sitzung");
    const char* sessionPath = session->sessionPath_.c_str();

    Request select(session->connection_, context);
    results = select.run("SelectSources",
                         g_variant_new("(o@a{sv})", sessionPath, options(token, [&](GVariantBuilder& b) {
                                           g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(type));
                                           g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(false));
                                           const uint32_t cursor = request.cursor ? kCursorEmbedded : kCursorHidden;
                                           if (cursorModes & cursor)
                                               g_variant_builder_add(&b, "{sv}", "cursor_mode",
                                                                     g_variant_new_uint32(cursor));
                                           if (version >= 4) {
                                               g_variant_builder_add(&b, "{sv}", "persist_mode",
                                                                     g_variant_new_uint32(kPersistUntilRevoked));
                                               if (!request.restoreToken.empty())
                                                   g_variant_builder_add(
                                                       &b, "{sv}", "restore_token",
                                                       g_variant_new_string(request.restoreToken.c_str()));
                                           }
                                       })),
                         token, deadline);
    g_variant_unref(results);

    Request startRequest(session->connection_, context);
    results = startRequest.run("Start",
                               g_variant_new("(os@a{sv})", sessionPath, "",
                                             options(token, [](GVariantBuilder&) {})),
                               token, deadline);
    GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    const char* restore = nullptr;
    if (g_variant_lookup(results, "restore_token", "&s", &restore)) session->restoreToken_ = restore;
    const bool hasStream = streams && g_variant_n_children(streams) > 0;
    if (hasStream) {
        GVariant* properties = nullptr;
        g_variant_get_child(streams, 0, "(u@a{sv})", &session->nodeId_, &properties);
        g_variant_unref(properties);
    }
    if (streams) g_variant_unref(streams);
    g_variant_unref(results);
    if (!hasStream) fail("kein Bild gewählt");

    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        session->connection_, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(o@a{sv})", sessionPath, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
        const std::string text = errorText(error);
        g_clear_error(&error);
        fail(fmt::format("OpenPipeWireRemote fehlgeschlagen ({})", text));
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    session->remoteFd_ = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (session->remoteFd_ < 0) {
        const std::string text = errorText(error);
        g_clear_error(&error);
        fail(fmt::format("keine PipeWire-Verbindung ({})", text));
    }
    logLine(fmt::format("Bildschirmfreigabe über das Portal: Knoten {}{}", session->nodeId_,
                        request.restoreToken.empty() ? "" : " (ohne Rückfrage)"));
    return session;
}

ScreenCastSession::~ScreenCastSession() {
    if (remoteFd_ >= 0) ::close(remoteFd_);
    if (!connection_) return;
    if (!sessionPath_.empty()) {
        GVariant* reply = g_dbus_connection_call_sync(connection_, kPortalName, sessionPath_.c_str(),
                                                      "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

int ScreenCastSession::takeRemoteFd() {
    const int fd = remoteFd_;
    remoteFd_ = -1;
    return fd;
}

bool screenCastPortalAvailable() {
    GError* error = nullptr;
    GDBusConnection* connection = openSessionBus(&error);
    if (!connection) {
        g_clear_error(&error);
        return false;
    }
    const bool available = portalProperty(connection, "version") > 0;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return available;
}

} // namespace krel
