// Shared by the updater tests: a scratch folder, commands run without a
// shell, minisign key pairs and signatures made with the `minisign` tool, and
// the local update service (update_service.py) behind a certificate that
// openssl makes at test time and only these tests trust. (Also used by the
// download benchmark: a failed step throws instead of asserting.)
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <glib.h>

extern char** environ;

namespace qavo::updater::testing {

namespace fs = std::filesystem;

inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view s) {
  gchar* t = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(t);
  g_free(t);
  return out;
}

// Runs a program (no shell) with stdin from /dev/null and its output thrown
// away; returns its exit code.
inline int run(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (fs::temp_directory_path() / "qavo-updater-test-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A minisign key pair without a password; `text` is what the configuration
// holds: the base64 of the public-key file.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string text;
};

inline KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), ""};
  require(run({"minisign", "-G", "-f", "-W", "-p", k.public_file, "-s", k.secret_file}) == 0, "minisign -G failed");
  k.text = base64(slurp(k.public_file));
  return k;
}

// The signature text of `file` (base64 of the .minisig file), prehashed or legacy.
inline std::string sign(const KeyPair& key, const fs::path& file, bool legacy = false,
                        const std::string& trusted_comment = "qavo test package") {
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file, "-m", file, "-x", sig, "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  require(run(argv) == 0, "minisign -S failed");
  return base64(slurp(sig));
}

// A certificate authority and a server certificate for 127.0.0.1, made now.
struct TestCertificates {
  fs::path ca;
  fs::path server_cert;
  fs::path server_key;
};

inline TestCertificates make_certificates(const fs::path& dir) {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  spit(ext, "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  require(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", ca_key, "-out", c.ca, "-days", "1", "-subj", "/CN=Qavo updater test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) == 0,
          "openssl could not make the test authority");
  require(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 c.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"}) == 0,
          "openssl could not make the server key");
  require(run({"openssl", "x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                 c.server_cert, "-days", "1", "-extfile", ext}) == 0,
          "openssl could not sign the server certificate");
  return c;
}

// update_service.py serving `root`; stops when this object goes (its stdin
// closes) or after two minutes, whichever comes first.
class UpdateService {
 public:
  UpdateService(const TestCertificates& certs, const fs::path& root, const fs::path& log) {
    int in[2], out[2];
    require(::pipe(in) == 0 && ::pipe(out) == 0, "no pipe for the update service");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv = {QAVO_PYTHON3, QAVO_UPDATE_SERVICE_SCRIPT, "--cert", certs.server_cert,
                                     "--key", certs.server_key, "--root", root, "--log", log, "--lifetime", "120"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    require(spawned == 0, "the update service could not be started");
    FILE* from = ::fdopen(out[0], "r");
    char line[32] = {0};
    if (from && std::fgets(line, sizeof line, from)) port_ = std::atoi(line);
    if (from) std::fclose(from);
    require(port_ > 0, "the local update service did not start");
  }
  ~UpdateService() {
    ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace qavo::updater::testing
