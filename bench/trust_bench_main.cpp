// The launch's trust decision, for trust_launch_bench.sh:
//   kc-trust-bench sign DIR VERSION   release keys and signed documents for
//       the pending pair DIR/next (app.asar, asar.key, release VERSION):
//       DIR/trust-installed.json (roots 1 and 2), DIR/next/release-keys.json
//       (roots 1 to 3, so that the launch advances along it) and
//       DIR/next/release.json, signed by root 3's key
//   kc-trust-bench decide DIR N       N decisions in this process, as an
//       installing launch makes them with DIR/keys/release-keys.json in
//       place; prints microseconds per decision
#include <chrono>
#include <cstdio>
#include <string>

#include "key/checks.h"
#include "key/envelope.h"
#include "key/release_key.h"
#include "key/statement.h"
#include "key/trust.h"
#include "release_trust.h"
#include "sys/file.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

sys::Error writeFile(const std::string& path, const std::string& text) {
  auto [f, err] = sys::File::CreateTruncate(path);
  if (err) return err;
  if (sys::Error werr = f.WriteAll(text.data(), text.size())) return werr;
  return f.Close();
}

std::string root(std::uint64_t version, const key::ReleaseKey& k,
                 std::vector<const key::ReleaseKey*> signers) {
  return key::SignEnvelope(signers, key::kRootPayloadType,
                           key::RootPayload(version, {k.publicKey()}))
      .value;
}

int sign(const std::string& dir, const std::string& version) {
  key::ReleaseKey k1 = key::GenerateReleaseKey().value, k2 = key::GenerateReleaseKey().value,
                  k3 = key::GenerateReleaseKey().value;
  if (!k1.isLoaded() || !k2.isLoaded() || !k3.isLoaded()) return fail("no release key");
  const std::string r1 = root(1, k1, {&k1}), r2 = root(2, k2, {&k1, &k2}),
                    r3 = root(3, k3, {&k2, &k3});
  sys::Bytes archive = sys::ReadWholeFile(dir + "/next/app.asar").value;
  sys::Bytes manifest = sys::ReadWholeFile(dir + "/next/asar.key").value;
  key::ReleaseStatement st;
  st.version = version;
  st.channels = {"latest"};
  st.archiveSize = archive.size();
  st.archiveSha256 = key::Sha256Hex(archive).value;
  st.manifestSha256 = key::Sha256Hex(manifest).value;
  const std::string statement =
      key::SignEnvelope(k3, key::kReleasePayloadType, key::StatementPayload(st)).value;
  for (const auto& [path, text] :
       {std::pair<std::string, std::string>{dir + "/trust-installed.json",
                                            key::TrustFileText({r1, r2}).value},
        {dir + "/next/release-keys.json", key::TrustFileText({r1, r2, r3}).value},
        {dir + "/next/release.json", statement}}) {
    if (sys::Error err = writeFile(path, text)) return fail(err.message());
  }
  return 0;
}

int decide(const std::string& dir, int n) {
  const client::TrustPaths paths{dir + "/keys/release-keys.json", dir + "/next/release-keys.json",
                                 dir + "/next/release.json"};
  const sys::Bytes manifest = sys::ReadWholeFile(dir + "/next/asar.key").value;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    client::ReleaseGate gate;
    if (!gate.Decide(paths, manifest) || gate.mode() != client::ReleaseGate::Mode::kRequired ||
        !gate.trustToInstall()) {
      return fail("the decision does not say install with the new trust file");
    }
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", us / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "sign") return sign(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "decide") return decide(argv[2], std::stoi(argv[3]));
  return fail("usage: kc-trust-bench sign DIR VERSION | decide DIR N");
}
