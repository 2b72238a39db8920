// Makes the version-6 key fixtures with OpenPGP.js 6 (run once; the keys are
// committed): Alice, with two user IDs and an encryption subkey, public and
// secret, and Bob's key with a certification of Alice's first user ID.
//   node tests/openpgpjs/make_keys.mjs OUT_DIR
import { writeFileSync } from 'node:fs';
import * as openpgp from 'openpgp';

const out = process.argv[2];
const config = { v6Keys: true };
const date = new Date('2025-01-01T00:00:00Z');

const alice = await openpgp.generateKey({
  type: 'curve25519', userIDs: [{ name: 'Alice Six', email: 'alice@six.example' },
                                 { name: 'Alice Work', email: 'alice@work.example' }],
  format: 'object', config, date,
});
const bob = await openpgp.generateKey({
  type: 'curve25519', userIDs: [{ name: 'Bob Six', email: 'bob@six.example' }],
  format: 'object', config, date,
});

// Bob certifies Alice's first user ID: a third-party certification.
const certified = await alice.publicKey.signAllUsers([bob.privateKey], date, undefined, config);

writeFileSync(`${out}/alice-v6-public.gpg`, alice.publicKey.write());
writeFileSync(`${out}/alice-v6-secret.gpg`, alice.privateKey.write());
writeFileSync(`${out}/alice-v6-certified.gpg`, certified.write());
writeFileSync(`${out}/bob-v6-public.gpg`, bob.publicKey.write());
console.log(alice.publicKey.getFingerprint().toUpperCase(), bob.publicKey.getFingerprint().toUpperCase());
