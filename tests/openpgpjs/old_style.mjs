// Packets laid out from raw values and signed with node's own RSA (PKCS #1
// v1.5 over SHA-256), as PGP and gpg before 2.1.16 made them: the issuer
// named by key ID only, in the unhashed area. Shared by the scripts that
// make such keys (make_signer_keys.mjs, make_revoked_key.mjs).
import { generateKeyPairSync, sign, createHash } from 'node:crypto';

export const created = 1735689600;  // 2025-01-01
export const SHA256 = 8;
export const bigEndian = (value, octets) => {
  const out = Buffer.alloc(octets);
  for (let i = octets - 1; i >= 0; i--, value = Math.floor(value / 256)) out[i] = value & 255;
  return out;
};
export const mpi = (octets) => {
  let i = 0;
  while (i < octets.length - 1 && octets[i] === 0) i++;
  const value = octets.subarray(i);
  const bits = (value.length - 1) * 8 + (32 - Math.clz32(value[0]));
  return Buffer.concat([Buffer.from([bits >> 8, bits & 255]), value]);
};
// A new-format packet header with a two-octet length (bodies here are under 8,383 octets).
export const packet = (tag, body) => {
  const header = body.length < 192 ? Buffer.from([0xC0 | tag, body.length])
                                   : Buffer.from([0xC0 | tag, ((body.length - 192) >> 8) + 192, (body.length - 192) & 255]);
  return Buffer.concat([header, body]);
};
export const subpacket = (type, data) => Buffer.concat([Buffer.from([data.length + 1, type]), data]);
const area = (subpackets) => { const all = Buffer.concat(subpackets); return Buffer.concat([bigEndian(all.length, 2), all]); };

// A version-4 RSA key: its body, fingerprint, key ID and private key.
export const rsaKey = () => {
  const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048, publicExponent: 65537 });
  const jwk = publicKey.export({ format: 'jwk' });
  const body = Buffer.concat([Buffer.from([4]), bigEndian(created, 4), Buffer.from([1]),
                              mpi(Buffer.from(jwk.n, 'base64url')), mpi(Buffer.from(jwk.e, 'base64url'))]);
  const fingerprint = createHash('sha1').update(Buffer.concat([Buffer.from([0x99]), bigEndian(body.length, 2), body])).digest();
  return { body, fingerprint, keyId: fingerprint.subarray(12), privateKey };
};

// What a version-4 signature over `key` (and `userId`, where given: a
// certification) hashes, but its trailer's fields.
export const certified = (key, userId) => {
  const framedKey = Buffer.concat([Buffer.from([0x99]), bigEndian(key.body.length, 2), key.body]);
  return userId ? Buffer.concat([framedKey, Buffer.from([0xB4]), bigEndian(userId.length, 4), userId]) : framedKey;
};

// A version-4 signature of `type` over `key` and `userId` (null for one
// over the key alone) by `signer`, with these hashed and unhashed
// subpackets; `value` makes the signature value from what is hashed (by
// default, the signer's RSA).
export const signature = (type, key, userId, signer, hashed, unhashed, value) => {
  const fields = Buffer.concat([Buffer.from([4, type, 1, SHA256]), area(hashed)]);
  const trailer = Buffer.concat([Buffer.from([4, 0xFF]), bigEndian(fields.length, 4)]);
  const signed = Buffer.concat([certified(key, userId), fields, trailer]);
  const digest = createHash('sha256').update(signed).digest();
  const s = value ? value(digest) : sign('sha256', signed, signer.privateKey);
  return packet(2, Buffer.concat([fields, area(unhashed), digest.subarray(0, 2), mpi(s)]));
};
export const createdAt = subpacket(2, bigEndian(created, 4));
export const issuer = (key) => subpacket(16, key.keyId);
export const keyFlags = subpacket(27, Buffer.from([0x03]));
export const userIdPacket = (text) => packet(13, Buffer.from(text));
export const selfCertification = (key, userId) => signature(0x13, key, userId, key, [createdAt, keyFlags], [issuer(key)]);
