// The scan: packets in, events out. It prints nothing and writes nothing.
#pragma once

#include <cstdint>
#include <span>

#include "check/scan_events.hpp"
#include "packet/packet_reader.hpp"

// How many signatures got each verdict, where they were verified.
struct SignatureCounts {
    uint64_t good = 0;
    uint64_t bad = 0;
    uint64_t no_key = 0;
    uint64_t unsupported = 0;
};

// Run-wide counts. They saturate rather than overflow on absurdly large keyrings.
struct Totals {
    int32_t keys = 0;     // public-key and secret-key packets read
    int32_t flagged = 0;  // findings: flagged unhashed subpackets, and what the verification finds
    int32_t unjudged = 0;  // of them, the parts bound only by what the tool cannot verify, which a repair keeps
    bool verified = false;  // the signatures were verified, and counted here
    SignatureCounts signatures;
    // Lint ran: the keys it found expired or revoked.
    bool linted = false;
    int32_t expired = 0;
    int32_t revoked = 0;
};

enum class ScanResult : uint8_t {
    END,            // the input ended normally
    BAD_HEADER,     // see ReadResult
    TOO_LARGE,
    NO_MEMORY,
    BAD_COMPRESSED,
    BAD_SIGNATURE,  // a signature's subpacket areas do not fit, or a subpacket its area
    READ_FAILED,    // the input could not be read to its end
    NO_ROOM,        // a keyblock fits neither in memory nor in a temporary file
    STOPPED,        // a consumer stopped the scan
};

// What a signature whose subpacket areas do not walk is.
enum class Malformed : uint8_t {
    // As the policy says: under the classic lists the keyring cannot be
    // read to its end; under the strict policy a finding, MALFORMED, that
    // every repair leaves out.
    AS_POLICY,
    // A finding, MALFORMED, whatever the policy, and the scan goes on (a
    // verifying or linting run). Where only the unhashed area does not walk,
    // which no signature covers, the strip repair keeps the signature with
    // what walks of that area, so that a good binding still binds.
    TRIMMED,
};

// Reads every packet of `reader`, telling each consumer in order, until the
// input ends or the scan cannot go on.
[[nodiscard]] ScanResult scan_keyring(PacketReader& reader, std::span<ScanEvents* const> consumers,
                                      Totals* totals, Policy policy = Policy::CLASSIC);

// Tells `consumers` of one packet: its events, then each verification
// finding (`findings`, counted in `totals`), then that it is done, with
// `left_out` in its outcome. False when it stops the scan; `bad_signature`
// is set where its subpacket areas do not fit it and the scan cannot go on.
[[nodiscard]] bool tell_packet(const Packet& packet, std::span<ScanEvents* const> consumers, Totals* totals,
                               Policy policy, std::span<const VerifyFinding> findings, bool left_out,
                               bool* bad_signature, Malformed malformed = Malformed::AS_POLICY);

// Walks one signature body's unhashed area, telling `consumers` of each
// finding and counting it in `totals`. Sets `flagged` when the signature is.
// False when the areas cannot be walked to their end, but under the strict
// policy or `rule` TRIMMED: there that is a finding, MALFORMED, told after
// what the walk found before the fault, and `malformed` (where given) is
// set where no repair can keep the signature.
[[nodiscard]] bool check_signature(const Packet& signature, std::span<ScanEvents* const> consumers,
                                   Totals* totals, Policy policy, bool* flagged, bool* malformed = nullptr,
                                   Malformed rule = Malformed::AS_POLICY);

// What a read that handed out no packet means for the scan.
[[nodiscard]] ScanResult scan_result_of(ReadResult read, const PacketReader& reader);
