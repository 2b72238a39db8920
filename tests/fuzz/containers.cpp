#include "containers.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include "format/keybox.hpp"
#include "io/fd_stream.hpp"
#include "packet/packet_reader.hpp"
#include "properties.hpp"

std::vector<Bytes> cut_evenly(const uint8_t* data, size_t size, size_t parts) {
    std::vector<Bytes> pieces;
    for (size_t part = 0; part < parts; ++part) {
        pieces.emplace_back(data + size * part / parts, data + size * (part + 1) / parts);
    }
    return pieces;
}

std::vector<Bytes> cut_at_keys(const Bytes& keyring, size_t parts) {
    std::vector<size_t> cuts{0};
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    Packet packet{};
    while (cuts.size() < parts && reader.next(&packet) == ReadResult::PACKET) {
        const uint8_t tag = packet.header.tag;
        if ((tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY) && packet.offset != 0) cuts.push_back(packet.offset);
    }
    cuts.push_back(keyring.size());
    std::vector<Bytes> pieces;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        pieces.emplace_back(keyring.begin() + static_cast<long>(cuts[i]), keyring.begin() + static_cast<long>(cuts[i + 1]));
    }
    return pieces;
}

bool keybox_of(const std::vector<Bytes>& keyblocks, Bytes* file) {
    // A header blob, and an OpenPGP blob with no keys, user IDs or
    // signatures in its tables, rebuilt around each keyblock.
    *file = concat({from_hex("00 00 00 20 01 01 00 02 4b 42 58 66"), Bytes(20, 0)});
    const Bytes empty = concat({from_hex("00 00 00 32 02 01 00 00 00 00 00 1e 00 00 00 00"
                                         "00 00 00 1c 00 00 00 00 00 0c 00 00 00 04"),
                                Bytes(20, 0)});
    for (const Bytes& keyblock : keyblocks) {
        Bytes rebuilt;
        if (!rebuild_blob(empty, keyblock, &rebuilt)) return false;
        file->insert(file->end(), rebuilt.begin(), rebuilt.end());
    }
    return true;
}

void write_keyboxd(const std::string& path, const std::vector<Bytes>& keyblocks, const Bytes& certificate) {
    unlink(path.c_str());
    sqlite3* db = nullptr;
    // No journal and no sync: the file is the fuzzer's own, and its
    // writing is not what is tested.
    require(sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db,
                             "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                             "CREATE TABLE pubkey (ubid BLOB NOT NULL PRIMARY KEY, type INTEGER NOT NULL, "
                             "ephemeral INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0, "
                             "keyblob BLOB NOT NULL); BEGIN",
                             nullptr, nullptr, nullptr) == SQLITE_OK,
            "the fuzz database is made");
    sqlite3_stmt* insert = nullptr;
    require(sqlite3_prepare_v2(db, "INSERT INTO pubkey (ubid, type, keyblob) VALUES (?1, ?2, ?3)", -1, &insert,
                               nullptr) == SQLITE_OK,
            "rows can be added");
    for (size_t row = 0; row <= keyblocks.size(); ++row) {
        const Bytes ubid(20, static_cast<uint8_t>(row));
        const bool x509 = row == keyblocks.size();  // the last row
        const Bytes& blob = x509 ? certificate : keyblocks[row];
        sqlite3_bind_blob(insert, 1, ubid.data(), static_cast<int>(ubid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, x509 ? 2 : 1);
        // An empty blob, not NULL, where there are no octets.
        static const uint8_t NONE = 0;
        sqlite3_bind_blob(insert, 3, blob.empty() ? &NONE : blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        require(sqlite3_step(insert) == SQLITE_DONE, "a row is added");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    require(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_close(db) == SQLITE_OK,
            "the fuzz database is written");
}

std::string fuzz_database_path() {
    return temporary_directory() + "/keyring-check-fuzz-" + std::to_string(getpid()) + ".db";
}
