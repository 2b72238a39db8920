// Makes tests/data/verify/hostile/revoked-key.gpg (run once; the key is
// committed): Reva, an RSA key revoked by an old-style key revocation
// (0x20, the issuer named by key ID only, in the unhashed area, as PGP and
// gpg before 2.1.16 made it), then her user ID and its old-style
// self-certification. debian-keyring holds no revoked key.
//   node tests/openpgpjs/make_revoked_key.mjs OUT_FILE
import { writeFileSync } from 'node:fs';
import { createdAt, issuer, packet, rsaKey, selfCertification, signature, subpacket, userIdPacket } from './old_style.mjs';

const reva = rsaKey();
const userId = Buffer.from('Reva <reva@example.org>');
const compromised = subpacket(29, Buffer.concat([Buffer.from([2]), Buffer.from('key compromised')]));
writeFileSync(process.argv[2], Buffer.concat([
  packet(6, reva.body), signature(0x20, reva, null, reva, [createdAt, compromised], [issuer(reva)]),
  userIdPacket(userId), selfCertification(reva, userId)]));
