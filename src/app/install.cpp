// The installer's calls for the running executable, on every platform.

#include "app/install.h"

#include "app/module_path.h"

namespace krel {

bool isInstalled() {
    return isInstalled(moduleFilePath());
}

std::string uninstallRefusal() {
    return uninstallRefusal(moduleFilePath());
}

bool installSelf(std::string& error) {
    return installSelf(error, moduleFilePath());
}

void setAutostart(bool enable) {
    setAutostart(enable, moduleFilePath());
}

} // namespace krel
