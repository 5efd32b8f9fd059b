// The screen on a Wayland desktop: a screen-cast session of the portal and
// the PipeWire stream it grants, as one capture source. The portal's restore
// token is kept beside the settings ("screencast-token"), so that the user
// is asked once and later starts go through without a question.

#include "config/atomic_file.h"
#include "config/data_directory.h"
#include "config/log.h"
#include "media/linux/capture_backends.h"
#include "media/linux/pipewire_capture.h"
#include "media/linux/screencast_portal.h"

#include <fmt/format.h>

namespace krel::platform {
namespace {

// The user answers the portal's question in this time, or the start fails.
constexpr std::chrono::minutes kAnswerTime{2};
constexpr char kTokenFile[] = "screencast-token";
constexpr char kWindowTokenFile[] = "screencast-window-token";

class PortalCapture final : public CaptureSource {
public:
    PortalCapture(std::unique_ptr<ScreenCastSession> session, std::unique_ptr<CaptureSource> stream)
        : session_(std::move(session)), stream_(std::move(stream)) {}
    ~PortalCapture() override {
        stream_.reset(); // before the session that granted it ends
        session_.reset();
    }
    void halt() override { stream_->halt(); }
    const char* method() const override { return "portal"; }

private:
    std::unique_ptr<ScreenCastSession> session_;
    std::unique_ptr<CaptureSource> stream_;
};

} // namespace

std::unique_ptr<CaptureSource> openPortalCapture(ScreenCastKind kind, bool cursor, CaptureSink& sink) {
    const char* tokenFile = kind == ScreenCastKind::Window ? kWindowTokenFile : kTokenFile;
    const std::filesystem::path tokenPath = dataDirectory() / tokenFile;
    ScreenCastRequest request;
    request.window = kind == ScreenCastKind::Window;
    request.cursor = cursor;
    request.restoreToken = readReplaceableFile(tokenPath).value_or("");
    std::unique_ptr<ScreenCastSession> session = ScreenCastSession::start(request, kAnswerTime);
    if (!session->restoreToken().empty() && session->restoreToken() != request.restoreToken &&
        !replaceFileAtomically(tokenPath, session->restoreToken()))
        logLine(fmt::format("Bildschirmfreigabe: {} nicht geschrieben", tokenFile));
    PipeWireNode node;
    node.remoteFd = session->takeRemoteFd();
    node.id = session->nodeId();
    std::unique_ptr<CaptureSource> stream = openPipeWireCapture(std::move(node), sink);
    return std::make_unique<PortalCapture>(std::move(session), std::move(stream));
}

} // namespace krel::platform
