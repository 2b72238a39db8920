// A shared OpenPGP certificate directory (pgp.cert.d, Sequoia's store): one
// certificate per file, binary or armored, under XX/YYYY..., the lowercase
// hexadecimal fingerprint of its primary key (38 or 62 digits after the
// two of the folder), beside writelock, the store's lock, trust-root, a
// certificate with a secret key, and _-prefixed files of other tools.
#pragma once

#include <functional>
#include <string>

// Whether the folder `path` is a certificate directory: it holds writelock
// or trust-root, or a folder of two hexadecimal digits holding a file named
// as a certificate is.
bool is_certificate_directory(const std::string& path);

// Calls `visit` with each certificate file's path and the fingerprint its
// name gives (empty for trust-root), folder by folder from 00 to ff, each
// folder's names in order, then trust-root. Only one folder's names are
// held at a time. Other names are passed over.
void for_each_certificate(const std::string& path,
                          const std::function<void(const std::string& file, const std::string& named)>& visit);
