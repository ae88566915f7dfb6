// The program's entry point: the launcher's routine, and its failures written to standard error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "launcher/launcher.h"

int main() {
    bool server_left_running = false;
    int status = 0;
    try {
        status = qv::launcher::run(server_left_running);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        status = 1;
    }
    if (server_left_running) {
        // The server thread is still at work; the process ends under it, as it would for a daemon.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
