// Judges a version-6 keyring as OpenPGP.js does: every key's primary key,
// each user ID with every self-certification and every certification by a
// key given, and each subkey binding must verify. Prints what it checked;
// exits 1 when anything does not verify.
//   node tests/openpgpjs/verify.mjs KEYRING [CERTIFIER...]
import { readFileSync } from 'node:fs';
import * as openpgp from 'openpgp';

const [keyring, ...certifierFiles] = process.argv.slice(2);
const keys = await openpgp.readKeys({ binaryKeys: readFileSync(keyring) });
const certifiers = [];
for (const file of certifierFiles) {
  certifiers.push(...await openpgp.readKeys({ binaryKeys: readFileSync(file) }));
}
let failures = 0;
const check = async (what, promise) => {
  try {
    await promise;
    console.log(`good: ${what}`);
  } catch (error) {
    console.log(`BAD: ${what}: ${error.message}`);
    failures += 1;
  }
};
for (const key of keys) {
  const id = key.getFingerprint().toUpperCase();
  await check(`primary key ${id}`, key.verifyPrimaryKey());
  for (const user of key.users) {
    if (!user.userID) continue;
    const name = user.userID.userID;
    await check(`user ID ${name}`, user.verify());
    for (const certification of user.otherCertifications) {
      const issuer = certification.issuerKeyID.toHex();
      const certifier = certifiers.find(c => c.getKeyIDs().some(k => k.toHex() === issuer));
      if (!certifier) continue;
      const results = await user.verifyAllCertifications([certifier]);
      const valid = results.filter(r => r.keyID.toHex() === issuer && r.valid).length;
      await check(`certification of ${name} by ${issuer}`,
                  valid > 0 ? Promise.resolve() : Promise.reject(new Error('not valid')));
    }
  }
  for (const subkey of key.subkeys) {
    await check(`subkey ${subkey.getFingerprint().toUpperCase()}`, subkey.verify());
  }
}
process.exit(failures === 0 ? 0 : 1);
