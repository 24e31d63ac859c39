// Set-up of the test project whose tests talk to the service doubles over HTTPS: makes
// a certificate for 127.0.0.1 and has the test processes (started after this) trust
// its authority, and only them. Verification itself is never switched off.
import { makeTestCertificate, removeTestCertificate } from './testCertificate';
import { TEST_TLS_DIR_VARIABLE } from './syncService';

export default function setup(): () => void {
  const certificate = makeTestCertificate();
  process.env.NODE_EXTRA_CA_CERTS = certificate.caPath;
  process.env[TEST_TLS_DIR_VARIABLE] = certificate.dir;
  return () => removeTestCertificate(certificate);
}
