#include "cli/driver.hpp"

int main(int argc, char** argv) {
    unbuffer_terminal_streams();
    return exit_status_for(run_keyring_check(argc, argv));
}
