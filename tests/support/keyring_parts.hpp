// Packets that hand-made keyrings in the tests are put together from.
#pragma once

#include <string_view>

#include "builders.hpp"
#include "scan_run.hpp"

inline const Bytes KEY = make_packet(6, Bytes(12, 0x04));
inline const Bytes TRUST = make_packet(12, from_hex("00 03"));
inline const Bytes GOOD_SIG = make_signature_packet(make_subpacket(16, from_hex("1122334455667788")));
inline const Bytes BAD_SIG = make_signature_packet(make_subpacket(9, from_hex("00000001")));

inline Bytes user_id(std::string_view text) { return make_packet(13, from_text(text)); }

// A whole scan of a keyring in memory: check mode, or the drop repair.
inline ScanRun scan(const Bytes& keyring, bool repair) { return run_scan(keyring, repair); }
