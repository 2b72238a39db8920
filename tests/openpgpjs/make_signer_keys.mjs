// Makes tests/data/verify/old-style.gpg and chosen-key-id.gpg (run once; the
// keys are committed), signatures laid out here from raw values and signed
// with node's own RSA (PKCS #1 v1.5 over SHA-256), as PGP and gpg before
// 2.1.16 made them: the issuer named by key ID only, in the unhashed area.
//   old-style.gpg      Olga (RSA, version 4) with two user IDs, each
//                      self-certified; Carl's certification of both and his
//                      revocation (0x30) of the second; then Carl
//   chosen-key-id.gpg  old-style.gpg with forgeries "by Carl" after Olga's
//                      first user ID's signatures: a version-4 certification
//                      naming Carl's key ID, a revocation (0x30) of Carl's
//                      real certification naming it, a certification naming
//                      Carl's fingerprint in its hashed area, and a
//                      version-3 certification naming the key ID; then
//                      Mallet, a version-3 RSA key with e = 1 whose modulus
//                      ends in Carl's key ID (so its key ID is Carl's, and
//                      anyone can "sign" with it: s = the encoded digest),
//                      which made each forgery
//   chosen-key-id-alone.gpg  the same without Carl's key
//   node tests/openpgpjs/make_signer_keys.mjs OUT_DIR
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { SHA256, bigEndian, certified, createdAt, created, issuer, mpi, packet, rsaKey, selfCertification, signature,
         subpacket, userIdPacket } from './old_style.mjs';

const olga = rsaKey();
const carl = rsaKey();
const olgaIds = [Buffer.from('Olga <olga@example.org>'), Buffer.from('Olga Work <olga@work.example>')];
const carlId = Buffer.from('Carl <carl@example.org>');
const carlCertification = (userId) => signature(0x10, olga, userId, carl, [createdAt], [issuer(carl)]);
const olgaFirst = Buffer.concat([
  packet(6, olga.body), userIdPacket(olgaIds[0]), selfCertification(olga, olgaIds[0]), carlCertification(olgaIds[0])]);
const olgaRest = Buffer.concat([
  userIdPacket(olgaIds[1]), selfCertification(olga, olgaIds[1]), carlCertification(olgaIds[1]),
  signature(0x30, olga, olgaIds[1], carl, [createdAt, subpacket(29, Buffer.from([0]))], [issuer(carl)])]);
const carlBlock = Buffer.concat([packet(6, carl.body), userIdPacket(carlId), selfCertification(carl, carlId)]);
const oldStyle = Buffer.concat([olgaFirst, olgaRest, carlBlock]);

// Mallet: e = 1, a 2048-bit modulus of random octets ending in Carl's key
// ID, its top octet large enough that every encoded digest is below it.
const modulus = Buffer.concat([Buffer.from([0xF0]), createHash('sha512').update('mallet').digest(),
                               Buffer.alloc(256 - 1 - 64 - 8, 0x5A), carl.keyId]);
const mallet = Buffer.concat([Buffer.from([3]), bigEndian(created, 4), bigEndian(0, 2), Buffer.from([1]), mpi(modulus),
                              mpi(Buffer.from([1]))]);
// EMSA-PKCS1-v1_5 of a SHA-256 digest, as long as the modulus: with e = 1
// it is its own signature.
const SHA256_INFO = Buffer.from('3031300d060960864801650304020105000420', 'hex');
const encoded = (digest) => Buffer.concat([Buffer.from([0, 1]), Buffer.alloc(256 - 3 - SHA256_INFO.length - 32, 0xFF),
                                           Buffer.from([0]), SHA256_INFO, digest]);
const forged = (type, hashed, unhashed) => signature(type, olga, olgaIds[0], null, hashed, unhashed, encoded);
const issuerFingerprint = subpacket(33, Buffer.concat([Buffer.from([4]), carl.fingerprint]));
const v3Hashed = Buffer.concat([Buffer.from([0x10]), bigEndian(created, 4)]);
const v3Digest = createHash('sha256').update(Buffer.concat([certified(olga, olgaIds[0]).subarray(0, 3 + olga.body.length),
                                                            olgaIds[0], v3Hashed])).digest();
const v3Forgery = packet(2, Buffer.concat([Buffer.from([3, 5]), v3Hashed, carl.keyId, Buffer.from([1, SHA256]),
                                           v3Digest.subarray(0, 2), mpi(encoded(v3Digest))]));
const forgeries = Buffer.concat([
  forged(0x10, [createdAt], [issuer(carl)]),
  forged(0x30, [createdAt, subpacket(29, Buffer.from([0]))], [issuer(carl)]),
  forged(0x10, [createdAt, issuerFingerprint], []),
  v3Forgery,
]);
writeFileSync(`${process.argv[2]}/old-style.gpg`, oldStyle);
writeFileSync(`${process.argv[2]}/chosen-key-id.gpg`, Buffer.concat([olgaFirst, forgeries, olgaRest, carlBlock, packet(6, mallet)]));
writeFileSync(`${process.argv[2]}/chosen-key-id-alone.gpg`, Buffer.concat([olgaFirst, forgeries, olgaRest, packet(6, mallet)]));
