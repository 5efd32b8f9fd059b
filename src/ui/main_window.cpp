/*
 * Ties the engine, overlay, tray, hotkeys and timers together on the main thread. Other threads
 * reach the window only through the post functions, which queue work with runOnMain and find the
 * window through gMainWindow when the task runs. After construction, the owner hands over the
 * engine and then calls createOverlayAndTray, startTimers and watchForeground. The 500 ms state
 * timer polls the engine and mirrors its status into the tray and the overlay. destroy tears
 * everything down once and ends the main loop, so the loop exits after the Quit menu, a restart or
 * the destructor.
 */
#include "ui/main_window.h"

#include "app/update.h"
#include "config/log.h"
#include "core/clock.h"
#include "ui/main_loop.h"
#include "ui/page_messages.h"
#include "ui/toast_window.h"

#include <fmt/format.h>

namespace krel {
namespace {

// Set by the constructor and cleared by the destructor only while it still points to that window;
// queued tasks read it on the main thread.
MainWindow* gMainWindow = nullptr;

constexpr unsigned kStateTimerMs = 500;
// The first update check runs after 60 s, and every check after that follows 900'000 ms (15
// minutes) apart.
constexpr unsigned kFirstUpdateTimerMs = 60'000;
constexpr unsigned kUpdateTimerMs = 900'000;

// Queues `handler` for the main window; dropped when there is none by then.
void post(std::function<void(MainWindow&)> handler) {
    // The window is looked up when the task runs, not when it is queued, so a post that arrives
    // after destroy or the destructor is dropped.
    runOnMain([handler = std::move(handler)] {
        if (gMainWindow && !gMainWindow->destroyed()) handler(*gMainWindow);
    });
}

} // namespace

MainWindow* mainWindow() { return gMainWindow; }

void postToast(std::string text, ToastKind kind) {
    post([text = std::move(text), kind](MainWindow& w) { w.onToast(text, kind); });
}

void postToPage(std::string json) {
    // Empty texts are dropped here before queueing; onToPage checks again for callers on the main
    // thread.
    if (json.empty()) return;
    post([json = std::move(json)](MainWindow& w) { w.onToPage(json); });
}

void postUpdateChanged() {
    post([](MainWindow& w) { w.onUpdateChanged(); });
}

void postRestart() {
    post([](MainWindow& w) { w.onRestart(); });
}

void postOpenOverlay() {
    post([](MainWindow& w) {
        if (w.overlay()) w.overlay()->show();
    });
}

MainWindow::MainWindow(Settings& settings, std::function<void()> restart)
    : settings_(settings), restart_(std::move(restart)) {
    gMainWindow = this;
    // Update news from the worker threads reach the main window as posts.
    UpdateEvents events;
    events.checkReply = [](bool newer, const UpdateInfo& info, const std::string& error, int64_t requestId) {
        postToPage(buildUpdateCheckReply(newer, info, error, requestId));
    };
    events.updateChanged = [] { postUpdateChanged(); };
    events.restart = [] { postRestart(); };
    events.installFailed = [](const std::string& text) { postToPage(buildToastMessage(text).dump()); };
    setUpdateEvents(std::move(events));
    // The callback captures this; destroy resets the grabber before the window goes, so no hotkey
    // can reach a dead window.
    hotkeys_ = createHotkeyGrabber([this](int id) { onHotkey(id); });
}

MainWindow::~MainWindow() {
    destroy();
    if (gMainWindow == this) gMainWindow = nullptr;
}

void MainWindow::setEngine(std::unique_ptr<Engine> engine) { engine_ = std::move(engine); }

std::unique_ptr<Engine> MainWindow::takeEngine() {
    // The watch must end before the engine leaves, since its callbacks use the engine's window
    // system.
    foregroundWatch_.reset(); // it calls into the engine's window system
    return std::move(engine_);
}

std::unique_ptr<Overlay> MainWindow::takeOverlay() { return std::move(overlay_); }

void MainWindow::createOverlayAndTray(Overlay::RequestHandler handler) {
    overlay_ = std::make_unique<Overlay>(std::move(handler));
    // The tray starts with recording off; the first state timer tick corrects it from the engine's
    // status.
    TrayMenuState state{settings_.replayEnabled, false, settings_.micMuted, shortClipSeconds(settings_)};
    tray_ = createTrayIcon(state, {[this](int id) { onMenuCommand(id); },
                                   [this] {
                                       if (overlay_) overlay_->show();
                                   }});
}

void MainWindow::startTimers() {
    timer1_ = startTimer(kStateTimerMs, [this] { onStateTimer(); });
    timer2_ = startTimer(kFirstUpdateTimerMs, [this] { onFirstUpdateTimer(); });
}

void MainWindow::watchForeground() {
    if (!engine_) return;
    try {
        // The callback runs on the watcher's thread, so it only posts.
        foregroundWatch_ = engine_->windows().watchForeground([](WindowId window) {
            // From the watcher's thread to the main thread, which alone calls
            // the engine. The overlay's own window is never a game.
            post([window](MainWindow& w) {
                if (!w.engine() || window == 0) return;
                if (w.overlay() && w.overlay()->windowHandle() == window) return;
                w.engine()->onForegroundChanged(window);
            });
        });
    } catch (const std::exception& e) {
        logLine(fmt::format("Fensterwechsel werden nicht verfolgt: {}", e.what()));
    }
}

// Ids 1 to 7 are the hotkey slots; any other id is ignored.
void MainWindow::onHotkey(int id) {
    switch (id) {
    case 1: actClip(); break;
    case 2: toggleRecord(); break;
    case 3: toggleMic(); break;
    case 4: toggleReplay(); break;
    case 5: togglePause(); break;
    case 6:
        if (overlay_) overlay_->toggle();
        break;
    case 7: actClipShort(); break;
    default: break;
    }
}

void MainWindow::onMenuCommand(int id) {
    switch (id) {
    case kMenuOpen:
        if (overlay_) overlay_->show();
        break;
    case kMenuReplay: toggleReplay(); break;
    case kMenuClip: actClip(); break;
    case kMenuClipShort: actClipShort(); break;
    case kMenuRecordStart:
    case kMenuRecordStop: toggleRecord(); break;
    case kMenuMic: toggleMic(); break;
    case kMenuQuit: destroy(); break;
    default: break;
    }
}

void MainWindow::onToast(const std::string& text, ToastKind kind) { showToast(text, kind); }

void MainWindow::onToPage(const std::string& json) {
    if (json.empty()) return;
    // The observer sees every page message, even when there is no overlay.
    if (pageObserver_) pageObserver_(json);
    if (overlay_) overlay_->post(json);
}

void MainWindow::onUpdateChanged() {
    const UpdateState state = updateState();
    if (!state.available.version.empty() && tray_) tray_->setTitle(trayTitle(state.available.version));
    onToPage(buildUpdateMessage().dump());
}

void MainWindow::onRestart() {
    // The engine is reset before the restart callback runs, so a running recording is finished
    // first; destroy then ends the loop.
    takeEngine().reset(); // a running recording is finished first
    if (restart_) restart_();
    destroy();
}

void MainWindow::onStateTimer() {
    if (!engine_) return;
    EngineStatus status = engine_->status();
    const ReplayWatch::Step step = replayWatch_.update(nowHns() / 10'000, settings_, status);
    if (!step.notice.empty()) {
        logLine(step.notice);
        postToast(step.notice, ToastKind::Warning);
    }
    // A notice is logged and toasted only when it changes, so the same text every 500 ms shows
    // once; an empty notice just clears it.
    if (status.notice != sourceNotice_) {
        sourceNotice_ = status.notice;
        if (!sourceNotice_.empty()) {
            logLine(sourceNotice_);
            postToast(sourceNotice_, ToastKind::Info);
        }
    }
    if (step.retry) {
        logLine("Videobeweis: neuer Versuch");
        engine_->start();
    }
    // The tray's paused state is set only when the reason changes.
    if (step.pausedReason != pausedReason_) {
        pausedReason_ = step.pausedReason;
        if (tray_) tray_->setPaused(pausedReason_);
    }
    if (tray_) tray_->setMenuState({settings_.replayEnabled, status.recording, status.micMuted, shortClipSeconds(settings_)});
    // State goes to the page only while the overlay's window exists; replace keeps invalid UTF-8
    // from throwing in dump.
    if (overlay_ && overlay_->windowHandle() != 0)
        overlay_->post(buildStateMessage(status, settings_.replayEnabled, pausedReason_)
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void MainWindow::refreshTray() {
    if (!tray_ || !engine_) return;
    const EngineStatus status = engine_->status();
    tray_->setMenuState({settings_.replayEnabled, status.recording, status.micMuted, shortClipSeconds(settings_)});
}

void MainWindow::onFirstUpdateTimer() {
    // The 60 s timer is one-shot: it is stopped, the 15-minute timer takes over, and a check runs
    // at once.
    stopTimer(timer2_);
    timer2_ = 0;
    timer3_ = startTimer(kUpdateTimerMs, [this] { onUpdateTimer(); });
    onUpdateTimer();
}

void MainWindow::onUpdateTimer() {
    if (settings_.autoUpdate) checkForUpdate(0);
}

void MainWindow::destroy() {
    // Guarded, so the Quit menu, onRestart and the destructor can all call it, and only the first
    // call tears down.
    if (destroyed_) return;
    destroyed_ = true;
    for (unsigned* t : {&timer1_, &timer2_, &timer3_}) {
        stopTimer(*t);
        *t = 0;
    }
    if (hotkeys_) unregisterHotkeys(*hotkeys_);
    hotkeys_.reset();
    if (overlay_) overlay_->close();
    tray_.reset();
    dismissToast();
    quitMainLoop();
}

} // namespace krel
