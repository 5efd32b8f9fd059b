#pragma once
// Control from the command line: "krel-play --clip" and its siblings act on
// the running program, for desktops whose compositor binds keys to commands
// rather than letting a program grab them. Each switch travels as one line
// over the hand-over socket and runs the action of the global hotkey of the
// same name in the running program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krel {

struct RemoteCommand {
    std::string_view flag; // "--clip"
    std::string_view line; // "clip", what the socket carries
    int hotkeyId;          // the hotkey whose action it runs
};

// The first switch of `args` that is a remote command.
std::optional<RemoteCommand> remoteCommandIn(const std::vector<std::string>& args);
// The command a received line names.
std::optional<RemoteCommand> remoteCommandFor(std::string_view line);

} // namespace krel
