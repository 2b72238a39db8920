// The command-line front end: the options, what a run needs before any
// file is read (the verification's libraries, the keys of --keyring), then
// each operand's run (cli/run_store, cli/run_input) into its report, and
// the exit status.
#pragma once

#include <cstdint>

// Opens each of standard input, output and error that is closed on
// /dev/null, so that no file the tool opens takes its number and receives
// what is meant for that stream. Call before anything is opened. False if
// /dev/null cannot be opened.
[[nodiscard]] bool open_missing_standard_descriptors();

// What a terminal shows must appear the moment it is printed: the dots of
// repair mode and the overwrite prompt. Redirected streams stay buffered.
// Call before anything is printed.
void unbuffer_terminal_streams();

// Runs the tool on `argv` (`infile [outfile]`) and returns the signed result:
// the number of flagged subpackets, or -1 on a usage, file or processing error.
int32_t run_keyring_check(int argc, char** argv);

// Narrows a run's result to a process exit status: -1 becomes 255 and a count
// is capped at 254, so that no count of flagged subpackets can exit 0.
int exit_status_for(int32_t result);
