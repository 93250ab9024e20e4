// One install of a pending archive, for the install benchmark, as the
// launch makes it (hashed, copied beside the installed archive while hashed
// again, flushed, renamed):
//   kc-install-bench prepare DIR   a key set, DIR/next/asar.key for
//                                  DIR/next/app.asar, and DIR/old.key, a
//                                  manifest for something else
//   kc-install-bench DIR           installs DIR/next into DIR/keys and
//                                  DIR/installed.asar; fails unless it did
// Copy DIR/old.key over DIR/keys/asar.key before each install, so that
// the pair is not installed already.
#include <cstdio>
#include <string>

#include "install.h"
#include "key/keyset.h"
#include "seal_tool.h"
#include "sys/file.h"
#include "sys/file_lock.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

int prepare(const std::string& dir) {
  auto [json, err] = seal::MakeKeySetJson();
  if (err) return fail(err.message());
  auto [f, cerr] = sys::File::CreateTruncate(dir + "/keyset.json");
  if (cerr) return fail(cerr.message());
  if (sys::Error werr = f.WriteAll(json.data(), json.size())) return fail(werr.message());
  if (sys::Error clerr = f.Close()) return fail(clerr.message());
  key::KeySet keys = key::LoadKeySet(dir + "/keyset.json");
  if (sys::Error merr = seal::Manifest(keys, dir + "/next/app.asar", dir + "/next/asar.key")) {
    return fail(merr.message());
  }
  if (sys::Error merr = seal::Manifest(keys, dir + "/keyset.json", dir + "/old.key")) {
    return fail(merr.message());
  }
  return 0;
}

int install(const std::string& dir) {
  key::KeySet keys = key::LoadKeySet(dir + "/keyset.json");
  const client::InstallPaths paths{dir + "/next/asar.key", dir + "/next/app.asar",
                                   dir + "/keys/asar.key", dir + "/installed.asar"};
  auto [lock, lockErr] = sys::FileLock::Open(dir + "/keys/kavrel-client.lock");
  if (lockErr) return fail(lockErr.message());
  if (sys::Error err = lock.LockShared()) return fail(err.message());
  client::InstallOutcome out = client::InstallPending(keys, paths, lock);
  if (out.err) return fail(out.err.message());
  if (sys::ReadWholeFile(paths.manifest).value != sys::ReadWholeFile(paths.pendingManifest).value) {
    return fail("not installed");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "prepare") return prepare(argv[2]);
  if (argc == 2) return install(argv[1]);
  return fail("usage: kc-install-bench [prepare] DIR");
}
