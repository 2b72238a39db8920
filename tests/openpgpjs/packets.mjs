// OpenPGP packets for the fixture makers: keyrings read and written packet
// by packet, version-4 Ed25519 keys made with node's own crypto, and
// version-4 EdDSA signatures over SHA-256 laid out from raw values.
import { generateKeyPairSync, sign, createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { bigEndian, mpi, subpacket } from './old_style.mjs';

export { bigEndian, subpacket };
export const TAG = { signature: 2, publicKey: 6, userId: 13, publicSubkey: 14, userAttribute: 17 };
const SHA256 = 8;
const EDDSA = 22;

// The packets of a keyring: each one's tag, body and octets as they stand
// (headers of either format; no partial lengths, which keyrings do not use).
export const readPackets = (file) => {
  const octets = readFileSync(file);
  const packets = [];
  for (let at = 0; at < octets.length;) {
    const ctb = octets[at];
    if ((ctb & 0x80) === 0) throw new Error(`${file}: no packet at ${at}`);
    let tag, length, start;
    if (ctb & 0x40) {
      tag = ctb & 63;
      const first = octets[at + 1];
      if (first < 192) [length, start] = [first, at + 2];
      else if (first < 224) [length, start] = [((first - 192) << 8) + octets[at + 2] + 192, at + 3];
      else if (first === 255) [length, start] = [octets.readUInt32BE(at + 2), at + 6];
      else throw new Error(`${file}: a partial length at ${at}`);
    } else {
      tag = (ctb >> 2) & 15;
      if ((ctb & 3) === 3) throw new Error(`${file}: an indeterminate length at ${at}`);
      const size = 1 << (ctb & 3);
      length = octets.readUIntBE(at + 1, size);
      start = at + 1 + size;
    }
    if (start + length > octets.length) throw new Error(`${file}: a packet cut short at ${at}`);
    packets.push({ tag, body: octets.subarray(start, start + length), raw: octets.subarray(at, start + length) });
    at = start + length;
  }
  return packets;
};
export const join = (packets) => Buffer.concat(packets.map((p) => p.raw));
// A new-format packet with a one-, two- or five-octet length.
export const packet = (tag, body) => {
  const n = body.length;
  const length = n < 192 ? Buffer.from([n])
               : n < 8384 ? Buffer.from([((n - 192) >> 8) + 192, (n - 192) & 255])
               : Buffer.concat([Buffer.from([255]), bigEndian(n, 4)]);
  return { tag, body, raw: Buffer.concat([Buffer.from([0xC0 | tag]), length, body]) };
};
const area = (subpackets) => { const all = Buffer.concat(subpackets); return Buffer.concat([bigEndian(all.length, 2), all]); };

// A version-4 key packet's body as the key it is: fingerprint and key ID.
export const keyOf = (body) => {
  const fingerprint = createHash('sha1').update(Buffer.concat([Buffer.from([0x99]), bigEndian(body.length, 2), body])).digest();
  return { body, fingerprint, keyId: fingerprint.subarray(12) };
};
// A version-4 Ed25519 key made here, created at `when`, with its private key.
const ED25519_OID = Buffer.from('2b06010401da470f01', 'hex');
export const ed25519Key = (when) => {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  const point = Buffer.concat([Buffer.from([0x40]), Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url')]);
  const body = Buffer.concat([Buffer.from([4]), bigEndian(when, 4), Buffer.from([EDDSA, ED25519_OID.length]),
                              ED25519_OID, mpi(point)]);
  return { ...keyOf(body), privateKey, created: when };
};

// What a signature hashes before its own fields: the key, then what it is
// over (a user ID or attribute, or nothing for a signature over the key).
const keyData = (key) => Buffer.concat([Buffer.from([0x99]), bigEndian(key.body.length, 2), key.body]);
export const overUserId = (key, text) =>
  Buffer.concat([keyData(key), Buffer.from([0xB4]), bigEndian(text.length, 4), text]);
export const overUserAttribute = (key, body) =>
  Buffer.concat([keyData(key), Buffer.from([0xD1]), bigEndian(body.length, 4), body]);
export const overKey = keyData;

// A version-4 EdDSA signature of `type` over `data` with these hashed and
// unhashed subpackets, its value made by `signer`: a key made here, or for a
// forgery another one than it names (the hash prefix holds, the value not).
export const signature = (type, data, signer, hashed, unhashed = []) => {
  const fields = Buffer.concat([Buffer.from([4, type, EDDSA, SHA256]), area(hashed)]);
  const trailer = Buffer.concat([Buffer.from([4, 0xFF]), bigEndian(fields.length, 4)]);
  const digest = createHash('sha256').update(Buffer.concat([data, fields, trailer])).digest();
  const value = sign(null, digest, signer.privateKey);
  return packet(TAG.signature, Buffer.concat([fields, area(unhashed), digest.subarray(0, 2),
                                              mpi(value.subarray(0, 32)), mpi(value.subarray(32))]));
};
export const createdAt = (when) => subpacket(2, bigEndian(when, 4));
export const issuerKeyId = (keyId) => subpacket(16, keyId);
export const issuerFingerprint = (fingerprint) => subpacket(33, Buffer.concat([Buffer.from([4]), fingerprint]));
export const keyExpiry = (seconds) => subpacket(9, bigEndian(seconds, 4));
export const keyFlags = subpacket(27, Buffer.from([0x03]));
export const userIdPacket = (text) => packet(TAG.userId, Buffer.from(text));
// A key made here with its user ID and a self-certification naming it in
// the hashed area, as gpg makes them.
export const selfCertified = (key, text) => [packet(TAG.publicKey, key.body), userIdPacket(text),
  signature(0x13, overUserId(key, Buffer.from(text)), key,
            [issuerFingerprint(key.fingerprint), createdAt(key.created), keyFlags], [issuerKeyId(key.keyId)])];
