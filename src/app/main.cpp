#include "app/headless.h"
#include "app/module_path.h"
#include "app/selftest.h"
#include "app/startup.h"
#include "app/version.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    (void)krel::moduleFilePath(); // taken before an update can replace the file
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", krel::kAppVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--headless") == 0) return krel::runHeadless();
        if (std::strcmp(argv[i], "--selftest") == 0) {
            std::printf("%s\n", krel::runSelfTest().c_str());
            return 0;
        }
        args.emplace_back(argv[i]);
    }
    return krel::runDesktop(args);
}
