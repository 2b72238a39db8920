// Makes tests/data/verify/v3.gpg (run once; the key is committed): a
// version-3 RSA key, its user ID and a version-3 certification of it, as
// PGP 2 and old gpg made them. No current OpenPGP software makes version 3,
// so the packets are laid out here and signed with node's own RSA
// (PKCS #1 v1.5 over SHA-256): the certification hashes the key framed
// with 0x99 and a two-octet length, the user ID's bare text, then its class
// and creation time.
//   node tests/openpgpjs/make_v3_key.mjs OUT_FILE
import { generateKeyPairSync, sign, createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';

const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048, publicExponent: 65537 });
const jwk = publicKey.export({ format: 'jwk' });
const n = Buffer.from(jwk.n, 'base64url');
const e = Buffer.from(jwk.e, 'base64url');
const mpi = (octets) => {
  let i = 0;
  while (i < octets.length - 1 && octets[i] === 0) i++;
  const value = octets.subarray(i);
  const bits = (value.length - 1) * 8 + (32 - Math.clz32(value[0]));
  return Buffer.concat([Buffer.from([bits >> 8, bits & 255]), value]);
};
const bigEndian = (value, octets) => {
  const out = Buffer.alloc(octets);
  for (let i = octets - 1; i >= 0; i--, value = Math.floor(value / 256)) out[i] = value & 255;
  return out;
};
// An old-format header with a two-octet length.
const packet = (tag, body) => Buffer.concat([Buffer.from([0x80 | (tag << 2) | 1]), bigEndian(body.length, 2), body]);

const created = 1735689600;  // 2025-01-01
const key = Buffer.concat([Buffer.from([3]), bigEndian(created, 4), bigEndian(0, 2), Buffer.from([1]), mpi(n), mpi(e)]);
const userId = Buffer.from('Version Three <v3@example.org>');
const hashed = Buffer.concat([Buffer.from([0x10]), bigEndian(created, 4)]);
const signed = Buffer.concat([Buffer.from([0x99]), bigEndian(key.length, 2), key, userId, hashed]);
const digest = createHash('sha256').update(signed).digest();
const value = sign('sha256', signed, privateKey);
const keyId = n.subarray(n.length - 8);  // a version-3 key's ID: its modulus's low 64 bits
const SHA256 = 8;
const signature = Buffer.concat([Buffer.from([3, 5]), hashed, keyId, Buffer.from([1, SHA256]), digest.subarray(0, 2),
                                 mpi(value)]);
writeFileSync(process.argv[2], Buffer.concat([packet(6, key), packet(13, userId), packet(2, signature)]));
