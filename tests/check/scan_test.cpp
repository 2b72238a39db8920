/*
 * Runs whole keyrings through the scanner, in check mode and in repair mode, and compares the
 * result code, the report text, the totals and the repaired copy. Most cases hand over octets and
 * a repair flag; where input or output has to fail, the test supplies its own source, or wires
 * reader, report and repair together by hand.
 */
#include "check/scanner.hpp"

#include <gtest/gtest.h>

#include "keyring_parts.hpp"
#include "packet/packet_writer.hpp"
#include "repair/drop_repair.hpp"
#include "test_files.hpp"

namespace {

using Scanned = ScanRun;

Scanned scan_source(ByteSource& source, bool repair) { return run_scan(source, repair); }

TEST(Scan, CheckModeListsUserIdsAndFlags) {
    const Bytes keyring =
        concat({KEY, user_id("A"), GOOD_SIG, TRUST, user_id("B"), BAD_SIG, TRUST});
    const Scanned got = scan(keyring, false);
    EXPECT_EQ(got.result, ScanResult::END);
    EXPECT_EQ(got.report,
              "Primary UserID : A\n"
              "        UserID : B\n"
              "**** WARNING: Bad signature packet (9) detected! ****\n");
    EXPECT_EQ(got.totals.keys, 1);
    EXPECT_EQ(got.totals.flagged, 1);
    // Checking writes no copy, even when something was flagged.
    EXPECT_EQ(got.output, Bytes{});
}

TEST(Scan, FailuresEndTheScan) {
    // Every OpenPGP packet header has its top bit set, so 00 cannot start one.
    EXPECT_EQ(scan(concat({KEY, from_hex("00")}), false).result, ScanResult::BAD_HEADER);
    // cd is a new-format user ID tag and e0 a partial body length, which OpenPGP allows only for
    // data packets.
    EXPECT_EQ(scan(concat({KEY, from_hex("cd e0")}), true).result, ScanResult::BAD_HEADER);
    // The hashed area's length takes two octets and only ff is left. The key before it is already
    // in the output; the broken signature is not.
    const Scanned bad_sig = scan(concat({KEY, make_packet(2, from_hex("04 00 01 08 ff"))}), true);
    EXPECT_EQ(bad_sig.result, ScanResult::BAD_SIGNATURE);
    EXPECT_EQ(bad_sig.output, KEY);
}

// A failed write stops the scan at once; the report of the packet in hand is
// already out.
TEST(Scan, FailedWriteStopsTheScan) {
    const Bytes keyring = concat({KEY, user_id("A"), KEY, user_id("B")});
    MemorySource source(keyring.data(), keyring.size());
    MemorySink report_sink;
    FailingSink output;
    TextReport report(report_sink, ReportStyle::REPAIR);
    DropRepair drop(output, Policy::CLASSIC);
    // The report comes before the repair, so it hears of a packet before the write that fails.
    ScanEvents* consumers[] = {&report, &drop};
    PacketReader reader(source);
    Totals totals;
    EXPECT_EQ(scan_keyring(reader, consumers, &totals), ScanResult::STOPPED);
    // One key, not two: the scan never got as far as the second.
    EXPECT_EQ(totals.keys, 1);
    EXPECT_EQ(report_sink.bytes(), Bytes{});

    // An old-format tag with a one-octet length, one of indeterminate length, and a new-format
    // tag. The sizes need length fields of different widths, and an empty body must fail too,
    // since its header is still a write.
    for (uint8_t tag_octet : {uint8_t{0x98}, uint8_t{0x8b}, uint8_t{0xc2}}) {
        for (size_t length : {size_t{0}, size_t{300}, size_t{70000}}) {
            const Bytes body(length, 1);
            EXPECT_FALSE(write_packet({{tag_octet, 6, static_cast<uint32_t>(length)},
                                       {body.data(), body.size()}},
                                      output));
        }
    }
}

// A source that fails is no end of the input, even after whole packets.
TEST(Scan, ReadFailureIsNoEnd) {
    const Bytes keyring = concat({KEY, user_id("A")});
    TrickleSource source(keyring, 3, true);
    const Scanned got = scan_source(source, true);
    EXPECT_EQ(got.result, ScanResult::READ_FAILED);
    // Both packets were copied before the failure, so only the result code tells this from a
    // complete run.
    EXPECT_EQ(got.output, keyring);
}

// Every prefix of a real keyring ends normally, or with a signature whose
// subpacket areas were cut off, and both modes agree on it.
TEST(Scan, EveryPrefixOfARealKeyring) {
    for (const char* name : {"examples/example-keyring.gpg", "tests/data/alice-secret-keyflags.gpg"}) {
        const Bytes keyring = read_file(std::string(KEYRING_CHECK_SOURCE_DIR) + "/" + name);
        // An empty file would leave just the empty prefix to try, and the test would prove
        // nothing.
        ASSERT_FALSE(keyring.empty()) << name;
        const Scanned whole = scan(keyring, false);
        for (size_t cut = 0; cut <= keyring.size(); ++cut) {
            const Bytes prefix(keyring.begin(), keyring.begin() + static_cast<long>(cut));
            const Scanned check = scan(prefix, false);
            const Scanned repair = scan(prefix, true);
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
            ASSERT_TRUE(check.result == ScanResult::END || check.result == ScanResult::BAD_SIGNATURE);
            EXPECT_EQ(repair.result, check.result);
            EXPECT_EQ(repair.totals.flagged, check.totals.flagged);
            // Cutting octets off the end may lose findings but must not add any.
            EXPECT_LE(check.totals.flagged, whole.totals.flagged);
            if (check.result == ScanResult::END) {
                // The repaired copy is scanned again and must have nothing left to flag.
                EXPECT_EQ(scan(repair.output, false).totals.flagged, 0);
            }
        }
    }
}

}  // namespace
