// Runs whole scans over an arbitrary keyring, in check mode and in repair
// mode, and aborts when a property that must hold for every input breaks.
// Built as a libFuzzer target, and as a replay tool that the ordinary tests
// run over the fixtures and every input kept from earlier bugs.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "check/packet_step.hpp"
#include "check/signature_check.hpp"
#include "packet/packet_header.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

void require(bool property, const char* what) {
    if (property) return;
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

struct Scan {
    int32_t result;
    ScanState state;
    Bytes output;  // repair mode only
};

Scan scan(const Bytes& keyring, bool repair) {
    // fmemopen refuses an empty buffer, so an empty keyring gets a spare octet
    // that is outside the stream.
    Bytes buffer = keyring;
    buffer.push_back(0);
    FILE* in = fmemopen(buffer.data(), keyring.size(), "rb");
    require(in != nullptr, "input stream opens");
    char* data = nullptr;
    size_t size = 0;
    FILE* out = repair ? open_memstream(&data, &size) : nullptr;
    Scan got{};
    got.result = scan_keyring(in, out, &got.state);
    fclose(in);
    if (out != nullptr) {
        fclose(out);
        got.output.assign(data, data + size);
        free(data);
    }
    return got;
}

struct Packet {
    uint8_t tag;
    Bytes body;
};

// Splits a keyring into packets as far as it ends normally; a body cut short
// holds the octets present.
std::vector<Packet> packets_of(const Bytes& keyring) {
    Bytes buffer = keyring;
    buffer.push_back(0);
    FILE* in = fmemopen(buffer.data(), keyring.size(), "rb");
    std::vector<Packet> packets;
    PacketHeader header{};
    while (read_packet_header(in, &header) == PACKET_OK) {
        const auto body_start = static_cast<size_t>(ftell(in));
        const size_t available = keyring.size() - body_start;
        const size_t n = header.length < available ? header.length : available;
        const auto first = keyring.begin() + static_cast<long>(body_start);
        packets.push_back({header.tag, Bytes(first, first + static_cast<long>(n))});
        fseek(in, static_cast<long>(body_start + n), SEEK_SET);
    }
    fclose(in);
    return packets;
}

bool is_flagged_signature(const Packet& packet) {
    if (packet.tag != TAG_SIGNATURE) return false;
    ScanState scratch{};
    return check_signature_subpackets(packet.body.data(), packet.body.size(), false, &scratch) == 1;
}

// The output holds the input's packets in order, each with the same tag and
// body, less exactly the flagged signatures and a trust packet right after one.
void require_only_flagged_left_out(const Bytes& input, const Bytes& output) {
    const std::vector<Packet> in = packets_of(input);
    const std::vector<Packet> out = packets_of(output);
    size_t next = 0;
    bool after_flagged = false;
    for (const Packet& packet : in) {
        const bool flagged = is_flagged_signature(packet);
        const bool left_out = flagged || (after_flagged && packet.tag == TAG_TRUST);
        after_flagged = flagged;
        if (left_out) continue;
        require(next < out.size(), "a kept packet is in the output");
        require(out[next].tag == packet.tag && out[next].body == packet.body,
                "a kept packet is copied unchanged");
        ++next;
    }
    require(next == out.size(), "the output holds nothing else");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The report is not what is tested here.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    const Scan checked = scan(input, false);
    const Scan repaired = scan(input, true);
    require(checked.result == repaired.result, "both modes end alike");
    require(checked.state.keys_scanned == repaired.state.keys_scanned, "both modes count keys alike");
    require(checked.state.corruption_count == repaired.state.corruption_count,
            "both modes count corruptions alike");
    if (checked.result != PACKET_END) return 0;

    const Scan rechecked = scan(repaired.output, false);
    require(rechecked.result == PACKET_END, "the repaired copy reads to its end");
    require(rechecked.state.corruption_count == 0, "the repaired copy has no corruptions");
    require(rechecked.state.keys_scanned == checked.state.keys_scanned,
            "the repaired copy has every key");
    require(scan(repaired.output, true).output == repaired.output, "repair is idempotent");
    require_only_flagged_left_out(input, repaired.output);
    return 0;
}
