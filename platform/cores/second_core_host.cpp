// The host's second core: a thread that runs the entry for ever (the process
// ends with the first).
#include <thread>

#include "second_core.h"

int second_core_start(void (*entry)(void)) {
    std::thread(entry).detach();
    return 0;
}
