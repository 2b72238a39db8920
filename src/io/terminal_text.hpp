// Text for a terminal: what a user ID or a file name may hold that would
// drive the terminal is written escaped.
#pragma once

#include <string>
#include <string_view>

#include "io/byte_sink.hpp"
#include "io/byte_view.hpp"

// Writes a user ID as report text: up to its first NUL octet, with every
// octet of a control written as \xhh so that a user ID cannot drive the
// terminal: C0 controls and DEL, UTF-8 C1 controls (U+0080-U+009F) and lone
// octets 0x80-0x9F, and the bidirectional controls U+202A-U+202E and
// U+2066-U+2069. Every other octet, valid UTF-8 text included, is written as
// it is.
void write_user_id(ByteView text, ByteSink& sink);

// A file name (or any text) escaped as a user ID is. Text already escaped
// comes back as it is: an escape is printable.
std::string terminal_text(std::string_view text);

// An operand of a command to paste into a POSIX shell: in single quotes,
// each single quote as '\'', so that the shell takes it as one word and
// expands nothing in it.
std::string shell_quoted(std::string_view text);
