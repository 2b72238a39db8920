// Makes the fixtures of --lint that GnuPG will not lay out
// (tests/data/make_lint_floods.sh runs it, with what GnuPG 2.4 and sq 1.3
// made in IN_DIR): packets of their keys moved, forgeries, and signatures
// laid out here and signed with node's own Ed25519 (packets.mjs). Each
// forgery carries the right hash prefix and a value made by another key
// than it names, so that a verifier does the whole public-key operation.
// Into OUT_DIR:
//   flood-key-id.gpg          Vic (IN_DIR/vic.gpg) with 24 forged
//                             certifications whose hashed issuer fingerprint
//                             is 12 random octets and Vic's key ID
//   flood-forged-self.gpg     Vic with 24 forged certifications naming Vic's
//                             own fingerprint (hashed) and key ID (unhashed)
//   flood-after-subkey.gpg    IN_DIR/flood-absent.gpg (Vic and 24
//                             certifications by keys it lacks) with the
//                             certifications moved after the subkey's binding
//   flood-before-user-id.gpg  the same moved before the user ID
//   flood-unhashed.gpg        Olive, whose self-certification names her only
//                             in its unhashed area (as PGP and gpg before
//                             2.1.16 made them), certified by 24 keys the
//                             file lacks, each named only unhashed
//   flood-unhashed-certifiers.gpg  the first two of those 24 keys
//   flood-no-issuer.gpg       Olive certified by the same 24 keys, naming no
//                             maker at all
//   approved-forged.gpg       IN_DIR/approved.gpg with the last octet of Ann's
//                             attestation (class 0x16) changed: it approves
//                             nothing
//   states.gpg                the keys of IN_DIR/states.gpg, each with the
//                             signature below added or moved, then Cal
//   node tests/openpgpjs/make_lint_layouts.mjs IN_DIR OUT_DIR
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import {
  TAG, readPackets, join, packet, subpacket, keyOf, ed25519Key, overUserId, overKey, signature, createdAt,
  issuerKeyId, issuerFingerprint, keyExpiry, keyFlags, userIdPacket, selfCertified,
} from './packets.mjs';

const [inDir, outDir] = process.argv.slice(2);
const created = 1735689600;  // 2025-01-01
const day = 86400;
const out = (name, packets) => writeFileSync(`${outDir}/${name}`, join(packets));
const signatureClass = (p) => p.body[1];
const primaryOf = (block) => keyOf(block[0].body);
const firstUserId = (block) => block.find((p) => p.tag === TAG.userId).body;
// Makes every forgery: a key no file holds.
const stranger = ed25519Key(created);

// Vic: key, user ID, self-certification, subkey, binding; and the 24
// certifications gpg made of her user ID by keys the file lacks.
const vic = readPackets(`${inDir}/vic.gpg`);
const [vicPrimary, vicUid, vicSelf, vicSubkey, vicBinding] = vic;
if (vic.length !== 5 || vicSubkey.tag !== TAG.publicSubkey) throw new Error('vic.gpg: not key, user ID, subkey');
const vicKey = primaryOf(vic);
const vicOwn = new Set(vic.map((p) => p.raw.toString('hex')));
const flood = readPackets(`${inDir}/flood-absent.gpg`).filter((p) => !vicOwn.has(p.raw.toString('hex')));
if (flood.length !== 24 || !flood.every((p) => p.tag === TAG.signature && signatureClass(p) === 0x10)) {
  throw new Error('flood-absent.gpg: not Vic and 24 certifications');
}
const forgeries = (issuer) => Array.from({ length: 24 }, (_, i) =>
  signature(0x10, overUserId(vicKey, vicUid.body), stranger, [issuer(), createdAt(created + (i + 1) * day)],
            [issuerKeyId(vicKey.keyId)]));
out('flood-key-id.gpg', [vicPrimary, vicUid, vicSelf,
                         ...forgeries(() => issuerFingerprint(Buffer.concat([randomBytes(12), vicKey.keyId]))),
                         vicSubkey, vicBinding]);
out('flood-forged-self.gpg', [vicPrimary, vicUid, vicSelf, ...forgeries(() => issuerFingerprint(vicKey.fingerprint)),
                              vicSubkey, vicBinding]);
out('flood-after-subkey.gpg', [...vic, ...flood]);
out('flood-before-user-id.gpg', [vicPrimary, ...flood, vicUid, vicSelf, vicSubkey, vicBinding]);

// Olive, old-style, and the 24 keys that certify her.
const olive = ed25519Key(created - 3000 * day);
const oliveId = Buffer.from('Olive <olive@example.org>');
const oliveOwn = [packet(TAG.publicKey, olive.body), userIdPacket(oliveId),
                  signature(0x13, overUserId(olive, oliveId), olive, [createdAt(olive.created), keyFlags],
                            [issuerKeyId(olive.keyId)])];
const makers = Array.from({ length: 24 }, () => ed25519Key(created - 2000 * day));
const certifyOlive = (unhashed) => makers.map((maker, i) =>
  signature(0x10, overUserId(olive, oliveId), maker, [createdAt(created - 1000 * day + i * day)], unhashed(maker)));
out('flood-unhashed.gpg', [...oliveOwn, ...certifyOlive((maker) => [issuerKeyId(maker.keyId)])]);
out('flood-no-issuer.gpg', [...oliveOwn, ...certifyOlive(() => [])]);
out('flood-unhashed-certifiers.gpg', [...selfCertified(makers[0], 'Maker 1 <maker1@example.org>'),
                                      ...selfCertified(makers[1], 'Maker 2 <maker2@example.org>')]);

out('approved-forged.gpg', readPackets(`${inDir}/approved.gpg`).map((p) => {
  if (p.tag !== TAG.signature || signatureClass(p) !== 0x16) return p;
  const body = Buffer.from(p.body);
  body[body.length - 1] ^= 0x01;
  return packet(TAG.signature, body);
}));

// The state cases: gpg's keys (IN_DIR/states.gpg, in this order), and what
// is added after each one's self-certification or moved:
//   Rhea  good; a forged key revocation (0x20) after her key
//   Ezra  made in 2014, no expiry; a forged newer self-certification giving
//         his key an expiry of a year and a day (2015-01-02)
//   Hana  made in 2020, expired on 2021-01-01; a forged newer
//         self-certification giving her key none
//   Mona  revoked by gpg; her revocation moved after her user ID's
//         self-certification, before her subkey
//   Tara  made in 2014, no expiry; Cal's newer certification, naming him
//         only unhashed, giving her key an expiry of a year and a day
//   Exa   made in 2020, expired on 2021-01-01; Cal's newer certification,
//         naming him only unhashed, giving her key none
//   Elsa  expired on 2021-01-01, and Reva, revoked: as gpg made them
const keyblocks = (packets) => packets.reduce((blocks, p) => {
  if (p.tag === TAG.publicKey) blocks.push([]);
  blocks[blocks.length - 1].push(p);
  return blocks;
}, []);
const names = ['rhea', 'ezra', 'hana', 'mona', 'tara', 'exa', 'elsa', 'reva'];
const blocks = keyblocks(readPackets(`${inDir}/states.gpg`));
if (blocks.length !== names.length) throw new Error('states.gpg: not the eight keys');
const state = Object.fromEntries(names.map((name, i) => [name, blocks[i]]));
const cal = ed25519Key(created - 4000 * day);
const yearAndDay = keyExpiry(366 * day);
const afterSelfCertification = (block, added) => {
  const at = block.findIndex((p) => p.tag === TAG.userId) + 2;
  return [...block.slice(0, at), ...added, ...block.slice(at)];
};
const forgedSelf = (block, hashed) => {
  const key = primaryOf(block);
  return signature(0x13, overUserId(key, firstUserId(block)), stranger,
                   [issuerFingerprint(key.fingerprint), createdAt(created), keyFlags, ...hashed], [issuerKeyId(key.keyId)]);
};
const calCertifies = (block, hashed) =>
  signature(0x10, overUserId(primaryOf(block), firstUserId(block)), cal, [createdAt(created), ...hashed],
            [issuerKeyId(cal.keyId)]);
const rhea = primaryOf(state.rhea);
const forgedRevocation = signature(0x20, overKey(rhea), stranger,
                                   [issuerFingerprint(rhea.fingerprint), createdAt(created + day), subpacket(29, Buffer.from([0]))],
                                   [issuerKeyId(rhea.keyId)]);
const revocation = state.mona[1];
if (revocation.tag !== TAG.signature || signatureClass(revocation) !== 0x20) throw new Error('states.gpg: Mona is not revoked');
out('states.gpg', [
  state.rhea[0], forgedRevocation, ...state.rhea.slice(1),
  ...afterSelfCertification(state.ezra, [forgedSelf(state.ezra, [yearAndDay])]),
  ...afterSelfCertification(state.hana, [forgedSelf(state.hana, [])]),
  ...afterSelfCertification(state.mona.filter((p) => p !== revocation), [revocation]),
  ...afterSelfCertification(state.tara, [calCertifies(state.tara, [yearAndDay])]),
  ...afterSelfCertification(state.exa, [calCertifies(state.exa, [])]),
  ...state.elsa, ...state.reva,
  ...selfCertified(cal, 'Cal <cal@example.org>'),
]);
