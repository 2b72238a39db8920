// What the reports say of a signature: its version and class, the issuer
// it names, when it was made and its digest. One reader for every report,
// called only where a finding is told (see ReportedSignature).
#pragma once

#include <cstdint>

#include "check/issuer.hpp"
#include "io/byte_view.hpp"

struct SignatureDetails {
    bool reads = false;  // false: the body does not read, and nothing below is known
    uint8_t version = 0;
    uint8_t type = 0;
    // A fingerprint anywhere first, else a key ID, hashed area first; a
    // version-3 signature's key ID. Empty where it names none.
    SignatureIssuer issuer;
    // Its hashed area's first creation time (a version-3 signature's own).
    bool dated = false;
    uint32_t created = 0;
    uint8_t digest = 0;  // the hash algorithm; 0 where a version-3 body is cut before it
};

// Reads a signature body of version 3 to 6 (a version-2 one as version 3).
[[nodiscard]] SignatureDetails read_signature_details(ByteView body);
