// Makes, at test time, the keyblocks of --lint over 5 MiB (what keyboxd
// stores in a row), too large to commit; tests/cli/lint_judges.sh runs it:
//   flood-big.gpg      LINT_DIR/flood-unhashed.gpg (Olive, old-style, and 24
//                      certifications by keys the file lacks, each named
//                      only unhashed) with those certifications 4,096 times
//                      over (98,304 of them, 9 MiB)
//   big-attribute.gpg  Bea (Ed25519), her user ID and a user attribute of
//                      6 MiB (one image, its JPEG octets random), each
//                      self-certified: all of it her own
//   node tests/openpgpjs/make_lint_big.mjs LINT_DIR OUT_DIR
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import {
  TAG, readPackets, join, packet, bigEndian, ed25519Key, overUserAttribute, signature, createdAt, issuerKeyId,
  issuerFingerprint, keyFlags, selfCertified,
} from './packets.mjs';

const [lintDir, outDir] = process.argv.slice(2);
const olive = readPackets(`${lintDir}/flood-unhashed.gpg`);
const own = olive.slice(0, 3);
const flood = join(olive.slice(3));
if (olive.length !== 27 || olive.slice(3).some((p) => p.tag !== TAG.signature)) {
  throw new Error('flood-unhashed.gpg: not Olive and 24 certifications');
}
writeFileSync(`${outDir}/flood-big.gpg`, Buffer.concat([join(own), ...Array(4096).fill(flood)]));

// An image attribute subpacket (type 1): a four-octet header (its length,
// version 1, JPEG), twelve zeros, then the image.
const bea = ed25519Key(1735689600);
const image = Buffer.concat([Buffer.from([0x10, 0x00, 0x01, 0x01]), Buffer.alloc(12),
                             Buffer.from([0xFF, 0xD8, 0xFF, 0xE0]), randomBytes(6 << 20), Buffer.from([0xFF, 0xD9])]);
const attribute = Buffer.concat([Buffer.from([255]), bigEndian(image.length + 1, 4), Buffer.from([1]), image]);
writeFileSync(`${outDir}/big-attribute.gpg`, join([
  ...selfCertified(bea, 'Bea <bea@example.org>'),
  packet(TAG.userAttribute, attribute),
  signature(0x13, overUserAttribute(bea, attribute), bea,
            [issuerFingerprint(bea.fingerprint), createdAt(bea.created), keyFlags], [issuerKeyId(bea.keyId)]),
]));
