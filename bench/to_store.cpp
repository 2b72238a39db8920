// Writes a keyring's keys into a store, for the benchmark:
//   to_store keyboxd IN OUT        keyboxd's database, a row per primary key
//   to_store empty-rows COUNT OUT  keyboxd's database of COUNT rows with empty
//                                  keyblocks
//   to_store certd IN OUT COUNT    a certificate directory of the first COUNT
//                                  keys, each in a file named after its
//                                  fingerprint, and OUT.gpg, the same keys
//                                  in one file
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "packet/key_fingerprint.hpp"
#include "io/digest.hpp"
#include "io/fd_stream.hpp"
#include "packet/packet_reader.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Calls `each` with every keyblock of the keyring and its key's fingerprint.
void for_each_keyblock(const Bytes& keyring, const std::function<bool(const Bytes&, const Fingerprint&)>& each) {
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    Bytes keyblock;
    Fingerprint fingerprint{};
    bool more = true;
    Packet packet{};
    while (more && reader.next(&packet) == ReadResult::PACKET) {
        if (packet.header.tag == TAG_PUBLIC_KEY || packet.header.tag == TAG_SECRET_KEY) {
            if (!keyblock.empty()) more = each(keyblock, fingerprint);
            keyblock.clear();
            fingerprint = key_fingerprint(packet.body, packet.header.tag == TAG_SECRET_KEY);
            if (fingerprint.size == 0) {
                // The bench's keys have random bodies: each is named by the
                // hash of its packet, as a version-4 key would be.
                const uint8_t head[3] = {0x99, static_cast<uint8_t>(packet.body.size >> 8),
                                         static_cast<uint8_t>(packet.body.size)};
                fingerprint.size = static_cast<uint8_t>(digest(Digest::SHA1, {{head, 3}, {packet.body.data, packet.body.size}},
                                          fingerprint.octets));
            }
        }
        const ByteView whole = octets_as_read(packet);
        keyblock.insert(keyblock.end(), whole.data, whole.data + whole.size);
    }
    if (more && !keyblock.empty()) each(keyblock, fingerprint);
}

// keyboxd's database with no rows, open in a transaction for them.
sqlite3* new_keyboxd(const char* path) {
    remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "CREATE TABLE config (name TEXT NOT NULL UNIQUE, value TEXT NOT NULL);"
                     "INSERT INTO config VALUES ('dbversion', '1');"
                     "CREATE TABLE pubkey (ubid BLOB NOT NULL PRIMARY KEY, type INTEGER NOT NULL, "
                     "ephemeral INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0, "
                     "keyblob BLOB NOT NULL); BEGIN",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

int write_keyboxd(const Bytes& keyring, const char* path) {
    sqlite3* db = new_keyboxd(path);
    if (db == nullptr) return 1;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO pubkey (ubid, type, keyblob) VALUES (?1, 1, ?2)", -1, &insert,
                       nullptr);
    bool inserted = true;
    for_each_keyblock(keyring, [&](const Bytes& keyblock, const Fingerprint& fingerprint) {
        sqlite3_bind_blob(insert, 1, fingerprint.octets, 20, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, keyblock.data(), static_cast<int>(keyblock.size()), SQLITE_TRANSIENT);
        inserted = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        return inserted;
    });
    sqlite3_finalize(insert);
    const bool done = inserted && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return sqlite3_close(db) == SQLITE_OK && done ? 0 : 1;
}

int write_empty_rows(unsigned long count, const char* path) {
    sqlite3* db = new_keyboxd(path);
    if (db == nullptr) return 1;
    const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(count) +
                             ") INSERT INTO pubkey (ubid, type, keyblob) SELECT CAST(printf('%020d', i) AS BLOB), 1, "
                             "x'' FROM n; COMMIT";
    const bool done = sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    return sqlite3_close(db) == SQLITE_OK && done ? 0 : 1;
}

int write_certificate_directory(const Bytes& keyring, const std::string& path, unsigned long count) {
    mkdir(path.c_str(), 0755);
    std::ofstream(path + "/writelock");
    std::ofstream one(path + ".gpg", std::ios::binary);
    unsigned long written = 0;
    for_each_keyblock(keyring, [&](const Bytes& keyblock, const Fingerprint& fingerprint) {
        std::string name = to_hex(fingerprint.octets, fingerprint.size);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        mkdir((path + "/" + name.substr(0, 2)).c_str(), 0755);
        std::ofstream(path + "/" + name.substr(0, 2) + "/" + name.substr(2), std::ios::binary)
            .write(reinterpret_cast<const char*>(keyblock.data()), static_cast<std::streamsize>(keyblock.size()));
        one.write(reinterpret_cast<const char*>(keyblock.data()), static_cast<std::streamsize>(keyblock.size()));
        return ++written < count;
    });
    if (written != count) fprintf(stderr, "to_store: the keyring holds only %lu keys\n", written);
    return one.good() && written == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    if (std::string(argv[1]) == "empty-rows" && argc == 4) return write_empty_rows(std::stoul(argv[2]), argv[3]);
    std::ifstream in(argv[2], std::ios::binary);
    const Bytes keyring(std::istreambuf_iterator<char>(in), {});
    const std::string kind = argv[1];
    if (kind == "keyboxd" && argc == 4) return write_keyboxd(keyring, argv[3]);
    if (kind == "certd" && argc == 5) return write_certificate_directory(keyring, argv[3], std::stoul(argv[4]));
    return 2;
}
