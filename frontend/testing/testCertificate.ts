// A certificate authority and a server certificate for 127.0.0.1, made by openssl at
// test time in a fresh temporary folder and never kept: test doubles of the services
// serve HTTPS with them, and a test trusts the authority for its own process only.
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface TestCertificate {
  /** Folder holding ca.pem, server.pem and server.key. */
  dir: string;
  caPath: string;
  caPem: string;
  certPem: string;
  keyPem: string;
  /** Base64 SHA-256 of the server key's SubjectPublicKeyInfo (what chromium pins by). */
  spkiSha256: string;
}

function openssl(args: string[], cwd: string): void {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

/** Makes a new authority and a server certificate for the address 127.0.0.1, valid one day. */
export function makeTestCertificate(): TestCertificate {
  const dir = mkdtempSync(join(tmpdir(), 'qavo-test-tls-'));
  const curve = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(
    ['req', '-x509', ...curve, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1',
      '-subj', '/CN=Qavo test authority',
      '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
    dir,
  );
  openssl(['req', '-new', ...curve, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
  writeFileSync(
    join(dir, 'server.ext'),
    'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' +
      'extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n',
  );
  openssl(
    ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', 'server.pem', '-days', '1', '-extfile', 'server.ext'],
    dir,
  );
  // The authority's key is only needed to sign the one server certificate.
  rmSync(join(dir, 'ca.key'));
  return readTestCertificate(dir);
}

/** Reads a certificate folder made by `makeTestCertificate`. */
export function readTestCertificate(dir: string): TestCertificate {
  const certPem = readFileSync(join(dir, 'server.pem'), 'utf8');
  const spki = new X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return {
    dir,
    caPath: join(dir, 'ca.pem'),
    caPem: readFileSync(join(dir, 'ca.pem'), 'utf8'),
    certPem,
    keyPem: readFileSync(join(dir, 'server.key'), 'utf8'),
    spkiSha256: createHash('sha256').update(spki).digest('base64'),
  };
}

/** Removes a certificate folder. */
export function removeTestCertificate(certificate: Pick<TestCertificate, 'dir'>): void {
  rmSync(certificate.dir, { recursive: true, force: true });
}
