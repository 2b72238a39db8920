// The scan that judges keyblocks whole: packets are gathered a keyblock at a
// time (a primary key and what follows it up to the next), each keyblock is
// verified and linted whole, as asked, on worker threads where there are
// several, and its packets are then told to the consumers in input order
// with what the verification and lint found and what a repair leaves out.
// Consumers see what the plain scan shows them, plus the findings.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "check/key_index.hpp"
#include "check/lint.hpp"
#include "check/scanner.hpp"

struct Verification {
    bool verify = true;               // every signature verified; else only lint judges the keyblocks
    const KeyIndex* index = nullptr;  // the input's keys, for third-party certifications
    unsigned jobs = 1;                // keyblocks judged at once; 1 judges on the scan's thread
    const LintContext* lint = nullptr;  // judges each keyblock too
};

class VerifiedScan {
public:
    // In repair mode, `repair_drops` tells whether the repair leaves a
    // signature out for its unhashed area (what it binds then goes with
    // it); it is called from the verifying threads. `note` is told, in
    // input order, what the verification says of a key beside its
    // findings: in repair mode, that the repair leaves something out of it
    // and it keeps no good self-signature; and what it could not judge.
    using KeyNote = std::function<void(const Packet& primary, const std::string& what)>;
    VerifiedScan(const Verification& verification, std::function<bool(const Packet& signature)> repair_drops,
                 KeyNote note);
    ~VerifiedScan();
    VerifiedScan(const VerifiedScan&) = delete;
    VerifiedScan& operator=(const VerifiedScan&) = delete;

    // Reads every packet of `reader` as scan_keyring does. A keyblock the
    // input breaks off inside (a malformed header, say) is told unverified.
    [[nodiscard]] ScanResult scan(PacketReader& reader, std::span<ScanEvents* const> consumers, Totals* totals,
                                  Policy policy);

private:
    struct Workers;
    struct Keyblock;

    [[nodiscard]] bool tell(Keyblock& keyblock, std::span<ScanEvents* const> consumers, Totals* totals,
                            Policy policy, bool* bad_signature);

    Verification verification_;
    std::function<bool(const Packet&)> repair_drops_;
    KeyNote note_;
    std::unique_ptr<Workers> workers_;
};
