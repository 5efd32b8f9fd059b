#include "app/remote_command.h"

#include <array>

namespace krel {
namespace {

// Hotkey ids: 1 clip, 2 record, 3 microphone, 4 replay, 5 pause, 6 overlay,
// 7 short clip.
constexpr std::array<RemoteCommand, 7> kCommands{{
    {"--clip", "clip", 1},
    {"--clip-short", "clip-short", 7},
    {"--record", "record", 2},
    {"--pause", "pause", 5},
    {"--mic", "mic", 3},
    {"--replay", "replay", 4},
    {"--overlay", "overlay", 6},
}};

} // namespace

std::optional<RemoteCommand> remoteCommandIn(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        for (const RemoteCommand& c : kCommands)
            if (arg == c.flag) return c;
    return std::nullopt;
}

std::optional<RemoteCommand> remoteCommandFor(std::string_view line) {
    for (const RemoteCommand& c : kCommands)
        if (line == c.line) return c;
    return std::nullopt;
}

} // namespace krel
