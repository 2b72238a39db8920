// Makes tests/data/verify/v6-algorithms.gpg with OpenPGP.js 6 (run once; the
// keys are committed): version-6 keys of what gpg does not make, each
// self-signed under a SHA-3 hash: Ed448 with SHA3-512, NIST P-384 (ECDSA)
// with SHA3-256, Ed25519 with SHA3-256.
//   node tests/openpgpjs/make_verify_keys.mjs OUT_FILE
import { writeFileSync } from 'node:fs';
import * as openpgp from 'openpgp';

const date = new Date('2025-01-01T00:00:00Z');
const kinds = [
  { name: 'Ed448', options: { type: 'curve448' }, hash: openpgp.enums.hash.sha3_512 },
  { name: 'P384', options: { type: 'ecc', curve: 'nistP384' }, hash: openpgp.enums.hash.sha3_256 },
  { name: 'Ed25519', options: { type: 'curve25519' }, hash: openpgp.enums.hash.sha3_256 },
];
const keys = [];
for (const { name, options, hash } of kinds) {
  const config = { v6Keys: true, preferredHashAlgorithm: hash };
  const { publicKey } = await openpgp.generateKey({
    ...options, userIDs: [{ name, email: `${name.toLowerCase()}@v6.example` }], format: 'object', config, date,
  });
  keys.push(publicKey.write());
}
writeFileSync(process.argv[2], Buffer.concat(keys.map(k => Buffer.from(k))));
