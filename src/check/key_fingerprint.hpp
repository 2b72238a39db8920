// Key fingerprints live with the packets (packet/key_fingerprint.hpp); this
// name stays for lint's and the verifier's files, which still include it.
#pragma once

#include "packet/key_fingerprint.hpp"
