// A second process for the user-interface host's tests, like a second start
// of the program or another program that wants the same hotkey.
//   ui_peer copydata TEXT  sends TEXT (UTF-8) to the running main window;
//                          exit 0 understood, 2 refused, 3 no window
//   ui_peer hotkey VK      registers VK without modifiers; 0 registered,
//                          1 refused (the key belongs to someone else)
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"copydata") == 0) {
        HWND target = FindWindowExW(HWND_MESSAGE, nullptr, L"KrelPlayMain", nullptr);
        if (!target) return 3;
        const std::string text = utf8(argv[2]);
        COPYDATASTRUCT data{};
        data.cbData = static_cast<DWORD>(text.size());
        data.lpData = const_cast<char*>(text.data());
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                 3000, &result))
            return 3;
        return result ? 0 : 2;
    }
    if (argc == 3 && std::wcscmp(argv[1], L"hotkey") == 0) {
        const UINT vk = static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10));
        if (!RegisterHotKey(nullptr, 1, MOD_NOREPEAT, vk)) return 1;
        UnregisterHotKey(nullptr, 1);
        return 0;
    }
    return 64;
}
