// Starting another copy on Windows: one command line, each argument quoted
// as the C runtime's parser reads it back (a quote escaped with a
// backslash, backslashes doubled only before a quote).
#include "app/process_start.h"

#include "config/log.h"
#include "config/win/wide_text.h"

#include <fmt/format.h>

#include <windows.h>

namespace krel {
namespace {

void appendQuoted(std::wstring& line, const std::wstring& arg) {
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Before the closing quote, too.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

} // namespace

bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const std::wstring application = program.wstring();
    std::wstring commandLine;
    appendQuoted(commandLine, application);
    for (const std::string& arg : args) {
        commandLine += L' ';
        appendQuoted(commandLine, wideFromUtf8(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handles inherited and no console of ours: the new copy outlives us.
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
        logLine(fmt::format("Start von {} fehlgeschlagen: Fehler {}", utf8FromWide(application), GetLastError()));
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace krel
