// tavro-packet-helper: captures on one interface and streams rows to the agent.

#include "helper/startup.hpp"

int main(int argc, char** argv) {
    return tavro::helper::run_helper(argc, argv);
}
