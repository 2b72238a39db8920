// The structural fuzz targets, one per reader, each fast on its own: binary
// packets, armor, keyboxes, compressed packets, keyboxd's database, the
// stores' own files and the base64 decoder; no signature is verified
// (verify_targets.cpp does). Built as libFuzzer targets (one each,
// fuzz_main.cpp) and as part of the replay tool, which the ordinary tests
// run over the fixtures, the corpus and every input kept from earlier bugs.
#include "targets.hpp"

#include <nettle/base64.h>
#include <sqlite3.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include <sstream>
#include <string>

#include "format/base64.hpp"
#include "format/cert_directory.hpp"
#include "format/dotlock.hpp"
#include "format/gnupg_home.hpp"
#include "format/keybox.hpp"
#include "io/fd_stream.hpp"

#include "choices.hpp"
#include "compress.hpp"
#include "containers.hpp"
#include "properties.hpp"
#include "scan_run.hpp"
#include "test_files.hpp"
#include "verify_properties.hpp"

namespace {

// common.conf read as GnuPG's option parser reads a file: one octet at a
// time, through the states of a line (blanks before the keyword, a comment,
// the keyword, blanks after it, the argument, a line already refused).
CommonConf reference_common_conf(std::string_view text) {
    enum class State { START, COMMENT, KEYWORD, AFTER, ARGUMENT, SKIP };
    CommonConf conf;
    State state = State::START;
    std::string keyword;
    bool argument = false;
    size_t line = 1;
    const auto refuse = [&](const char* why) {
        if (conf.refused_line == 0) {
            conf.refused_line = line;
            conf.refused_why = why;
        }
    };
    const auto end_line = [&] {
        if (state == State::KEYWORD || state == State::AFTER || state == State::ARGUMENT) {
            const std::string name = keyword.c_str();
            if (name == "use-keyboxd" || name == "no-autostart") {
                if (argument) {
                    refuse("argument not expected");
                } else if (name == "use-keyboxd") {
                    conf.use_keyboxd = true;
                }
            } else if (name == "keyboxd-program" || name == "log-file") {
                if (!argument) refuse("missing argument");
            } else {
                refuse("invalid option");
            }
        }
        state = State::START;
        keyword.clear();
        argument = false;
        ++line;
    };
    size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        const bool blank = c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
        if (c == '\n') {
            end_line();
        } else if (state == State::START) {
            if (c == '#') {
                state = State::COMMENT;
            } else if (c == '[') {
                refuse("unexpected meta command");
                state = State::SKIP;
            } else if (!blank) {
                keyword = std::string(1, c);
                state = State::KEYWORD;
            }
        } else if (state == State::KEYWORD) {
            if (blank) {
                state = State::AFTER;
            } else if (keyword.size() == 99) {
                refuse("keyword too long");
                state = State::SKIP;
            } else {
                keyword += c;
            }
        } else if (state == State::AFTER && !blank) {
            argument = true;
            state = State::ARGUMENT;
        }
    }
    if (state != State::START) end_line();
    return conf;
}


// The verification's and lint's properties on a file of a container the
// verification targets do not build (armor, a keybox as gpg writes it, a
// compressed packet) for one input in 256, and for every replayed one: they
// cost as much as all the rest.
void verify_rarely(const Bytes& choices, const Bytes& file, Format format, Policy policy) {
    if (!sampled(choices, 256)) return;
    const std::unique_ptr<KeyIndex> index = first_keys(file, format);
    (void)require_verified_properties(file, format, policy, jobs_of(choices), *index, nullptr);
    const ScanRun plain = run_file(file, Mode::CHECK, policy, nullptr, format);
    require_lint_properties(file, format, policy, 0, plain, *index, nullptr);
}

// The compressed packet fuzz_compressed makes of its input.
Bytes compressed_keyring(const uint8_t* data, size_t size) {
    const uint8_t choice = data[0];
    const auto algorithm = static_cast<uint8_t>(choice & 3);
    const Bytes rest(data + 1, data + size);
    // The fastest level, with the least state to set up: the inputs are small.
    const Bytes body = concat({{algorithm}, (choice & 4) != 0 ? rest : compress_as(algorithm, rest, 1)});
    return frame_compressed(body, static_cast<Framing>((choice >> 3) & 3));
}

}  // namespace

int fuzz_binary(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    require_properties(input, policy_of(input));
    return 0;
}

int fuzz_armor(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    require_file_properties(input, Format::ARMOR, policy_of(input));
    verify_rarely(input, input, Format::ARMOR, policy_of(input));
    return 0;
}

// A keybox as it stands, or, where the first octet has bit 6 set, one made
// from the input: bits 0-1 choose the number of OpenPGP blobs (one to
// four), and the rest is cut into that many keyblocks, so that packets run
// from one blob into the next.
int fuzz_keybox(const uint8_t* data, size_t size) {
    const Bytes input(data, data + size);
    Bytes file = input;
    if (size != 0 && (data[0] & 0x40) != 0 && !keybox_of(cut_evenly(data + 1, size - 1, (data[0] & 3) + 1), &file)) {
        return 0;
    }
    require_file_properties(file, Format::KEYBOX, policy_of(input));
    verify_rarely(input, file, Format::KEYBOX, policy_of(input));
    return 0;
}

// The first octet chooses the algorithm (bits 0-1), whether the rest is the
// packet's data as it stands or is compressed first (bit 2), the framing
// (bits 3-4) and the policy (bit 5); the keyring is that compressed packet.
int fuzz_compressed(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Bytes keyring = compressed_keyring(data, size);
    const Policy policy = (data[0] & 0x20) != 0 ? Policy::STRICT : Policy::CLASSIC;
    require_properties(keyring, policy);
    verify_rarely(Bytes(data, data + size), keyring, Format::BINARY, policy);
    return 0;
}

// The armor's base64 decoder against Nettle's, octet for octet: the same
// characters in the same pieces must give the same octets, the same verdict
// on each piece and the same verdict at the end. The first octet seeds the
// piece sizes (1 to 128 characters: whole lines, parts of groups, single
// characters); the rest is the text.
int fuzz_base64(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t seed = data[0] * 2654435761U + 1;
    const auto* text = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    Base64Decoder ours;
    base64_decode_ctx theirs;
    base64_decode_init(&theirs);
    Bytes our_out(BASE64_DECODE_LENGTH(128) + 1);
    Bytes their_out(BASE64_DECODE_LENGTH(128) + 1);
    while (left != 0) {
        seed = seed * 1103515245U + 12345U;
        const size_t piece = std::min<size_t>(left, (seed >> 16) % 128 + 1);
        size_t our_n = 0;
        size_t their_n = 0;
        const bool our_ok = ours.update(text, piece, our_out.data(), &our_n);
        const bool their_ok = base64_decode_update(&theirs, &their_n, their_out.data(), piece, text) != 0;
        require(our_ok == their_ok, "base64: the same verdict on each piece");
        if (!our_ok) return 0;
        require(our_n == their_n && memcmp(our_out.data(), their_out.data(), our_n) == 0,
                "base64: the same octets from each piece");
        text += piece;
        left -= piece;
    }
    require(ours.final() == (base64_decode_final(&theirs) != 0), "base64: the same verdict at the end");
    return 0;
}

// keyboxd's database, made from the input: the first octet chooses the
// number of OpenPGP rows (bits 0-1, one to four) and the policy (bit 7); the
// rest is cut into that many keyblocks and the certificate of an X.509 row
// after them, which is not examined.
int fuzz_keyboxd(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<Bytes> pieces = cut_evenly(data + 1, size - 1, (data[0] & 3) + 2);
    const Bytes certificate = pieces.back();
    pieces.pop_back();
    const std::string path = fuzz_database_path();
    write_keyboxd(path, pieces, certificate);
    require_file_properties(read_file(path), std::nullopt, (data[0] & 0x80) != 0 ? Policy::STRICT : Policy::CLASSIC,
                            path.c_str());
    unlink(path.c_str());
    return 0;
}

// The lines the stores' own files are read by: GnuPG's lock file and
// common.conf. A lock file that reads gives back what it holds when written
// again as GnuPG writes it; common.conf turns keyboxd on exactly when some
// line, its blanks set aside, is "use-keyboxd".
int fuzz_store_lines(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    pid_t pid = 0;
    std::string host;
    if (read_dotlock(text, &pid, &host)) {
        require(pid > 0, "a lock's process ID is positive");
        char number[16];
        snprintf(number, sizeof number, "%10d", static_cast<int>(pid));
        pid_t again_pid = 0;
        std::string again_host;
        require(read_dotlock(std::string(number) + "\n" + host + "\n", &again_pid, &again_host) && again_pid == pid &&
                    again_host == host,
                "a lock read is a lock written");
    }
    // common.conf, against a reader of GnuPG's own shape: one octet at a
    // time through its states.
    const CommonConf conf = read_common_conf(text);
    const CommonConf reference = reference_common_conf(text);
    require(conf.use_keyboxd == reference.use_keyboxd, "common.conf turns keyboxd on as GnuPG reads it");
    require(conf.refused_line == reference.refused_line && conf.refused_why == reference.refused_why,
            "common.conf is refused where GnuPG refuses it");
    // The kernel's list of locks: a holder found is one of its FLOCK
    // lines on the file, and a line added in front of the rest is the one
    // found.
    const dev_t device = makedev(0xfd, 0x01);
    const pid_t holder = flock_holder(text, device, 5678);
    require(holder >= 0, "a flock holder's process ID is positive, or none");
    require(holder == 0 || text.find("fd:01:5678") != std::string_view::npos, "a holder is found on its file");
    const std::string first = "1: FLOCK  ADVISORY  WRITE 4242 fd:01:5678 0 EOF\n" + std::string(text);
    require(flock_holder(first, device, 5678) == 4242, "the first holder listed is found");
    return 0;
}

std::span<const FuzzTarget> fuzz_targets() {
    static constexpr FuzzTarget TARGETS[] = {
        {"binary", fuzz_binary, Layout::KEYRING},
        {"armor", fuzz_armor, Layout::ARMOR},
        {"keybox", fuzz_keybox, Layout::KEYBOX},
        {"compressed", fuzz_compressed, Layout::COMPRESSED},
        {"keyboxd", fuzz_keyboxd, Layout::CHOICE},
        {"store_lines", fuzz_store_lines, Layout::NONE},
        {"base64", fuzz_base64, Layout::NONE},
        {"verify_binary", fuzz_verify_binary, Layout::KEYRING},
        {"verify_keybox", fuzz_verify_keybox, Layout::KEYRING},
        {"verify_keyboxd", fuzz_verify_keyboxd, Layout::KEYRING},
    };
    return TARGETS;
}
