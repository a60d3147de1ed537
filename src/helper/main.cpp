// tavro-packet-helper: captures on one interface and streams rows to the agent.

#include <cstdio>
#include <string_view>

#include "helper/cli.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") {
            std::printf("%s\n", tavro::helper::cli::version_banner().c_str());
            return 0;
        }
    }
    std::fprintf(stderr,
                 "tavro-packet-helper: the capture command is not available in this build\n");
    return 2;
}
