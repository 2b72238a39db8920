#include "check/scanner.hpp"

namespace {

void count_one(int32_t* counter) {
    if (*counter < INT32_MAX) ++*counter;
}

ScanResult result_of(ReadResult read, const PacketReader& reader) {
    switch (read) {
        case ReadResult::END:
            return reader.source_failed() ? ScanResult::READ_FAILED : ScanResult::END;
        case ReadResult::BAD_HEADER:
            return ScanResult::BAD_HEADER;
        case ReadResult::TOO_LARGE:
            return ScanResult::TOO_LARGE;
        case ReadResult::NO_MEMORY:
        case ReadResult::PACKET:
            break;
    }
    return ScanResult::NO_MEMORY;
}

}  // namespace

bool check_signature(const Packet& signature, std::span<ScanEvents* const> consumers,
                     Totals* totals, bool* flagged) {
    *flagged = false;
    UnhashedWalk walk{};
    switch (find_unhashed_area(signature.body, &walk)) {
        case AreaResult::NOT_EXAMINED:
            return true;
        case AreaResult::BAD:
            return false;
        case AreaResult::FOUND:
            break;
    }
    Subpacket subpacket{};
    for (;;) {
        switch (next_subpacket(&walk, &subpacket)) {
            case WalkStep::END:
                return true;
            case WalkStep::BAD:
                return false;
            case WalkStep::SUBPACKET:
                break;
        }
        const Verdict verdict = unhashed_verdict(subpacket.type_octet);
        if (verdict == Verdict::ALLOWED) continue;
        *flagged = true;
        count_one(&totals->flagged);
        for (ScanEvents* consumer : consumers) consumer->flagged(signature, subpacket, verdict);
    }
}

ScanResult scan_keyring(PacketReader& reader, std::span<ScanEvents* const> consumers,
                        Totals* totals) {
    Packet packet{};
    for (;;) {
        const ReadResult read = reader.next(&packet);
        if (read != ReadResult::PACKET) return result_of(read, reader);

        bool flagged = false;
        switch (packet.header.tag) {
            case TAG_SIGNATURE:
                if (!check_signature(packet, consumers, totals, &flagged)) {
                    return ScanResult::BAD_SIGNATURE;
                }
                break;
            case TAG_SECRET_KEY:
            case TAG_PUBLIC_KEY:
                count_one(&totals->keys);
                for (ScanEvents* consumer : consumers) consumer->key(packet);
                break;
            case TAG_USER_ID:
                for (ScanEvents* consumer : consumers) consumer->user_id(packet);
                break;
            default:
                break;
        }
        for (ScanEvents* consumer : consumers) {
            if (!consumer->packet_done(packet, flagged)) return ScanResult::STOPPED;
        }
    }
}
