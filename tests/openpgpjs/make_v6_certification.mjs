// Makes tests/data/verify/v6-certification.gpg with OpenPGP.js 6 (run once;
// the keys are committed): two version-6 Ed25519 keys, Ann and Ben, Ann's
// user ID certified by Ben; Ann's key first, then Ben's.
//   node tests/openpgpjs/make_v6_certification.mjs OUT_FILE
import { writeFileSync } from 'node:fs';
import * as openpgp from 'openpgp';

const date = new Date('2025-01-01T00:00:00Z');
const config = { v6Keys: true };
const make = (name) => openpgp.generateKey({
  type: 'curve25519', userIDs: [{ name, email: `${name.toLowerCase()}@v6.example` }], format: 'object', config, date,
});
const ann = await make('Ann');
const ben = await make('Ben');
const certified = await ann.publicKey.signAllUsers([ben.privateKey], date, undefined, config);
writeFileSync(process.argv[2], Buffer.concat([Buffer.from(certified.write()), Buffer.from(ben.publicKey.write())]));
