// The tray icon on Windows: one shell notify-icon of the main window, its
// messages and the pop-up menu's commands routed through the main window
// (main_window_handle.h).

#include "ui/tray_icon.h"
#include "ui/win/main_window_handle.h"

#include "config/log.h"
#include "config/win/wide_text.h"

#include <windows.h>

#include <shellapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <vector>

namespace krel {
namespace {

// The shell's callback message for the icon (WM_APP + 1); with interface
// version 4 the low word of lParam is the event, the high word the icon id.
constexpr UINT kMsgTray = 0x8001;
constexpr UINT kTrayIconId = 1;
constexpr int kAppIconResource = 101;
constexpr char kHandlerKey[] = "tray";

// --- The generated icon, for a program without its icon resource and for
// the paused look: the program's picture (a dark rounded square, a light
// ring and the red recording dot), the dot turned into two grey bars while
// paused. Drawn in a 64-unit square, sampled 4 × 4 per pixel.

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
};

void over(Rgba& dst, double r, double g, double b, double alpha) {
    dst.r = r * alpha + dst.r * (1 - alpha);
    dst.g = g * alpha + dst.g * (1 - alpha);
    dst.b = b * alpha + dst.b * (1 - alpha);
    dst.a = alpha + dst.a * (1 - alpha);
}

bool inRoundedRect(double x, double y, double left, double top, double right, double bottom, double radius) {
    if (x < left || x > right || y < top || y > bottom) return false;
    const double cx = std::clamp(x, left + radius, right - radius);
    const double cy = std::clamp(y, top + radius, bottom - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

Rgba iconSample(double x, double y, bool paused) {
    constexpr double kPi = 3.14159265358979323846;
    Rgba c;
    if (!inRoundedRect(x, y, 4, 4, 60, 60, 14)) return c;
    const double t = std::clamp((y - 4) / 56, 0.0, 1.0); // #2B2D33 → #17181C
    over(c, (0x2B + (0x17 - 0x2B) * t) / 255, (0x2D + (0x18 - 0x2D) * t) / 255,
         (0x33 + (0x1C - 0x33) * t) / 255, 1);
    const double dx = x - 32, dy = y - 32;
    const double distance = std::sqrt(dx * dx + dy * dy);
    const double angle = std::atan2(dy, dx) * 180 / kPi;
    if (std::abs(distance - 19) <= 2.25 && !(angle > -155.5 && angle < -90)) over(c, 0.9, 0.9, 0.9, 1);
    if (!paused) {
        if (distance <= 9) over(c, 0xE5 / 255.0, 0x48 / 255.0, 0x4D / 255.0, 1);
    } else if (inRoundedRect(x, y, 25.5, 24, 30.5, 40, 1.5) || inRoundedRect(x, y, 33.5, 24, 38.5, 40, 1.5)) {
        over(c, 0x9A / 255.0, 0x9C / 255.0, 0xA3 / 255.0, 1);
    }
    return c;
}

HICON generatedIcon(int size, bool paused) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!color) return nullptr;
    auto* pixels = static_cast<uint32_t*>(bits);
    const double unit = 64.0 / size;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            Rgba sum;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const Rgba s =
                        iconSample((px + (sx + 0.5) / 4) * unit, (py + (sy + 0.5) / 4) * unit, paused);
                    sum.r += s.r * s.a;
                    sum.g += s.g * s.a;
                    sum.b += s.b * s.a;
                    sum.a += s.a;
                }
            uint32_t value = 0;
            if (sum.a > 0) {
                auto channel = [&](double v) { return static_cast<uint32_t>(std::lround(v / sum.a * 255)); };
                value = static_cast<uint32_t>(std::lround(sum.a / 16 * 255)) << 24 | channel(sum.r) << 16 |
                        channel(sum.g) << 8 | channel(sum.b);
            }
            pixels[py * size + px] = value;
        }
    }
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO icon{};
    icon.fIcon = TRUE;
    icon.hbmColor = color;
    icon.hbmMask = mask;
    HICON result = mask ? CreateIconIndirect(&icon) : nullptr;
    DeleteObject(color);
    if (mask) DeleteObject(mask);
    return result;
}

class Win32TrayIcon final : public TrayIcon {
public:
    Win32TrayIcon(const TrayMenuState& state, TrayEvents events) : state_(state), events_(std::move(events)) {
        window_ = win::mainWindowHandle();
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
        usualIcon_ =
            static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource),
                                          IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
        if (!usualIcon_) {
            usualIcon_ = generatedIcon(cx, false);
            ownsUsualIcon_ = true;
        }
        pausedIcon_ = generatedIcon(cx, true);

        data_.cbSize = sizeof data_;
        data_.hWnd = window_;
        data_.uID = kTrayIconId;
        // The tip is shown as the shell's own tooltip (interface version 4
        // shows none without NIF_SHOWTIP).
        data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data_.uCallbackMessage = kMsgTray;
        data_.hIcon = usualIcon_;
        fillTip();
    }

    ~Win32TrayIcon() override {
        win::setMessageHandler(kHandlerKey, {});
        if (added_) Shell_NotifyIconW(NIM_DELETE, &data_);
        if (ownsUsualIcon_ && usualIcon_) DestroyIcon(usualIcon_);
        if (pausedIcon_) DestroyIcon(pausedIcon_);
    }

    Win32TrayIcon(const Win32TrayIcon&) = delete;
    Win32TrayIcon& operator=(const Win32TrayIcon&) = delete;

    // Adds the icon (add, then interface version 4); false when the shell
    // refuses.
    bool add() {
        if (!Shell_NotifyIconW(NIM_ADD, &data_)) return false;
        added_ = true;
        data_.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data_);
        return true;
    }

    void listen() {
        win::setMessageHandler(kHandlerKey,
                               [this](UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
                                   return onMessage(message, wParam, lParam, result);
                               });
    }

    void setTitle(const std::string& title) override {
        title_ = title;
        update();
    }

    void setMenuState(const TrayMenuState& state) override { state_ = state; }

    void setPaused(const std::string& reason) override {
        paused_ = reason;
        data_.hIcon = reason.empty() || !pausedIcon_ ? usualIcon_ : pausedIcon_;
        update();
    }

private:
    void fillTip() {
        const std::string text = paused_.empty() ? title_ : title_ + " – Videobeweis pausiert: " + paused_;
        const std::wstring wide = wideFromUtf8(text);
        constexpr size_t kRoom = sizeof data_.szTip / sizeof data_.szTip[0] - 1; // 127 + terminator
        size_t length = std::min(wide.size(), kRoom);
        // Never end the cut text on the first half of a surrogate pair.
        if (length < wide.size() && length > 0 && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF)
            --length;
        wmemcpy(data_.szTip, wide.data(), length);
        data_.szTip[length] = L'\0';
    }

    void update() {
        fillTip();
        if (added_) Shell_NotifyIconW(NIM_MODIFY, &data_);
    }

    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        if (message == taskbarCreated_ && taskbarCreated_) {
            // The shell restarted and forgot the icon.
            if (!add()) logLine("Infobereich: Symbol nach Neustart der Taskleiste nicht wieder hinzugefügt");
            result = 0;
            return true;
        }
        if (message == WM_COMMAND && HIWORD(wParam) == 0) {
            const int id = LOWORD(wParam);
            if (id < kMenuOpen || id > kMenuClipShort) return false;
            result = 0;
            // May destroy this icon: nothing of it is touched afterwards.
            if (events_.command) events_.command(id);
            return true;
        }
        if (message != kMsgTray) return false;
        result = 0;
        switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
        case NIN_SELECT:
        case NIN_KEYSELECT:
            if (events_.activate) events_.activate();
            break;
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
            showMenu();
            break;
        default:
            break;
        }
        return true;
    }

    void showMenu() {
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        for (const TrayMenuEntry& e : trayMenu(state_)) {
            if (e.id == 0) {
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                continue;
            }
            UINT flags = MF_STRING;
            if (e.checkable && e.checked) flags |= MF_CHECKED;
            if (!e.enabled) flags |= MF_GRAYED;
            AppendMenuW(menu, flags, static_cast<UINT_PTR>(e.id), wideFromUtf8(e.text).c_str());
            if (e.isDefault) SetMenuDefaultItem(menu, static_cast<UINT>(e.id), FALSE);
        }
        POINT at{};
        GetCursorPos(&at);
        // Without the foreground the menu would not close on a click
        // elsewhere; the WM_NULL afterwards lets it close properly.
        SetForegroundWindow(window_);
        TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
        PostMessageW(window_, WM_NULL, 0, 0);
        DestroyMenu(menu);
    }

    TrayMenuState state_;
    TrayEvents events_;
    HWND window_ = nullptr;
    UINT taskbarCreated_ = 0;
    NOTIFYICONDATAW data_{};
    HICON usualIcon_ = nullptr;
    HICON pausedIcon_ = nullptr;
    bool ownsUsualIcon_ = false;
    bool added_ = false;
    std::string title_ = "KREL Play";
    std::string paused_;
};

} // namespace

std::unique_ptr<TrayIcon> createTrayIcon(const TrayMenuState& state, TrayEvents events) {
    auto icon = std::make_unique<Win32TrayIcon>(state, std::move(events));
    if (!icon->add()) {
        logLine(fmt::format("Kein Infobereich gefunden (Shell_NotifyIconW, Fehler {})", GetLastError()));
        return nullptr;
    }
    icon->listen();
    logLine("Infobereich: Symbol hinzugefügt");
    return icon;
}

} // namespace krel
