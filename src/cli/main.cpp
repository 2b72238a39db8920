#include "cli/driver.hpp"

int main(int argc, char** argv) {
    show_prints_at_once_on_terminals();
    return exit_status_for(run_keyring_check(argc, argv));
}
