// Global hotkeys on Windows: RegisterHotKey on the main window. The stored
// modifier bits are Windows' own (MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4,
// MOD_WIN 8) and the keys its virtual-key codes, so they pass as they are.

#include "ui/hotkeys.h"
#include "ui/win/main_window_handle.h"

#include "config/log.h"
#include "config/win/wide_text.h"

#include <windows.h>

#include <fmt/format.h>

#include <exception>

namespace krel {
namespace {

constexpr char kHandlerKey[] = "hotkeys";
constexpr UINT kModifierMask = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN;

class Win32HotkeyGrabber final : public HotkeyGrabber {
public:
    explicit Win32HotkeyGrabber(std::function<void(int id)> onHotkey) : onHotkey_(std::move(onHotkey)) {
        win::setMessageHandler(kHandlerKey, [this](UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
            if (message != WM_HOTKEY) return false;
            const int id = static_cast<int>(wParam);
            if (id < 1 || id > kHotkeyCount) return false;
            result = 0;
            // The callback may re-register the hotkeys or destroy this
            // grabber: nothing of it is touched afterwards.
            const std::function<void(int)> onHotkey = onHotkey_;
            try {
                if (onHotkey) onHotkey(id);
            } catch (const std::exception& e) {
                logLine(std::string("Hotkey-Fehler: ") + e.what());
            }
            return true;
        });
    }

    ~Win32HotkeyGrabber() override {
        releaseAll();
        win::setMessageHandler(kHandlerKey, {});
    }

    Win32HotkeyGrabber(const Win32HotkeyGrabber&) = delete;
    Win32HotkeyGrabber& operator=(const Win32HotkeyGrabber&) = delete;

    bool grab(int id, const Hotkey& key) override {
        HWND window = win::mainWindowHandle();
        if (!window || key.vk == 0) return false;
        // MOD_NOREPEAT: a held key reports one press.
        return RegisterHotKey(window, id, (key.mods & kModifierMask) | MOD_NOREPEAT, key.vk) != FALSE;
    }

    void releaseAll() override {
        HWND window = win::mainWindowHandle();
        if (!window) return;
        for (int id = 1; id <= kHotkeyCount; ++id)
            UnregisterHotKey(window, id); // errors ignored
    }

private:
    std::function<void(int id)> onHotkey_;
};

} // namespace

std::string platformKeyName(uint32_t vk) {
    // The scan code in bits 16-23 of the key parameter; keys of the extended
    // block (arrows, Einfg/Entf, Pos1/Ende, Bild auf/ab, the keypad's divide)
    // need bit 24 as well, or they read as their numeric-keypad twins.
    const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX);
    if (scan == 0) return {};
    LONG keyParam = static_cast<LONG>((scan & 0xFF) << 16);
    if ((scan & 0xFF00) == 0xE000 || (scan & 0xFF00) == 0xE100) keyParam |= 1L << 24;
    wchar_t name[64] = {};
    const int length = GetKeyNameTextW(keyParam, name, 64);
    if (length <= 0) return {};
    return utf8FromWide(std::wstring_view(name, static_cast<size_t>(length)));
}

std::unique_ptr<HotkeyGrabber> createHotkeyGrabber(std::function<void(int id)> onHotkey) {
    return std::make_unique<Win32HotkeyGrabber>(std::move(onHotkey));
}

} // namespace krel
