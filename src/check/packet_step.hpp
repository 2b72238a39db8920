// One step of the scan: one packet read, checked and, in repair mode, copied.
#pragma once

#include <cstdint>
#include <cstdio>

#include "check/scan_state.hpp"

// Handles exactly one packet of `in`. `out` is null in check mode; in repair
// mode every kept packet is written to it. Returns PACKET_OK to go on,
// PACKET_END at the end of the input or after a failed write, or one of the
// negative failure results of the packet framing.
int32_t process_packet(FILE* in, FILE* out, ScanState* state);

// Runs process_packet until it returns anything but PACKET_OK, and returns
// that last result.
int32_t scan_keyring(FILE* in, FILE* out, ScanState* state);

// Writes a user ID as report text: up to its first NUL octet, with every
// control octet (0x01-0x1F, 0x7F) written as \xHH so that a user ID cannot
// drive the terminal.
void print_user_id(const uint8_t* text, size_t n, FILE* stream);
