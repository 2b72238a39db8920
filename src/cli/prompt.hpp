// The question before an existing OUTFILE is replaced.
#pragma once

// Asks on standard error, unless `yes`, whether `outfile` may be replaced
// where it exists, and reads the answer from standard input. True when the
// run may go on.
bool may_replace(const char* outfile, bool yes);
