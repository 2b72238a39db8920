/*
 * Readies the standard streams, runs the check, returns its exit status.
 */
#include "cli/driver.hpp"

int main(int argc, char** argv) {
    if (!open_missing_standard_descriptors()) return exit_status_for(-1);
    unbuffer_terminal_streams();
    return exit_status_for(run_keyring_check(argc, argv));
}
