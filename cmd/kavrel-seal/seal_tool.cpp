/*
 * Runs the kavrel-seal command line. Main calls run, which parses one verb, refuses outputs that
 * would replace inputs, and passes the work to the verb's function. Manifest, Seal, Release and
 * Pending share one path: the key set is checked for full use, payloads are sealed, the results
 * are staged under temporary names, and commit renames them in the order of its list. Errors come
 * back as values and end in fail, which prints one line and gives status 2; status 1 is kept for a
 * verify that does not pass.
 */
#include "seal_tool.h"
#include "whole.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>

#include "asar/archive_version.h"
#include "copy_file.h"
#include "diff.h"
#include "key/aes.h"
#include "key/base64.h"
#include "key/checks.h"
#include "key/sealed.h"
#include "key/statement.h"
#include "key/trust.h"
#include "key/wipe.h"
#include "publish.h"
#include "staging.h"
#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/path.h"
#include "sys/secure_random.h"
#include "sys/stdio.h"
#include "sys/system_error.h"

namespace seal {

namespace {

// Lets a unique_ptr own a BIO, so the early returns in MakeKeySetJson release both of its buffers.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

sys::Error cryptoError(const char* what) { return sys::Error(std::string("crypto: ") + what); }

// The text a memory BIO holds, as bytes.
sys::Bytes bioBytes(BIO* bio) {
  // BIO_get_mem_data only points data at the BIO's own buffer, which goes away with the BIO, so
  // the bytes are copied out before returning.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // A zero or negative length gives an empty result; data is not read then and may still be null.
  return n > 0 ? sys::Bytes(data, data + n) : sys::Bytes();
}

// The key set has been checked for KeyUse::kAll.
sys::Result<Staged> stageSealed(const key::KeySet& keys, const sys::Bytes& payload,
                                const std::string& out) {
  // The payload is sealed in memory first, so a sealing error leaves nothing staged to clean up.
  auto [sealed, err] = key::sealPayload(keys, payload);
  if (err) return {{}, err};
  return stage(out, sealed);
}

// Seals what key::manifestPayload derives from the target file, not the file itself. The caller
// gets a staged file and must either commit or discard it.
sys::Result<Staged> stageManifest(const key::KeySet& keys, const std::string& target,
                                  const std::string& out) {
  auto [digest, err] = key::manifestPayload(target);
  if (err) return {{}, err};
  // The digest is text, and it is sealed as its plain characters without a terminating zero.
  return stageSealed(keys, sys::Bytes(digest.begin(), digest.end()), out);
}

// What a verb says of the version it vouches for, on stdout.
std::string versionLine(const char* verb, const asar::ArchiveVersion& v) {
  // A missing version is no error at this point: the line gives the reason instead, so whoever
  // runs release sees that the archive went out without one.
  std::string line = std::string("kavrel-seal: ") + verb + ": app.asar ";
  if (v.has()) return line + "version " + v.text + "\n";
  return line + "without a version (" + asar::describe(v.none) + ")\n";
}

// The copy of --asar made for `dir` holds the private key.
sys::Error keyInArchive(const char* verb, const std::string& dir, const std::string& asar) {
  // Shared by pending and publish, so the verb is passed in. The message names the archive the
  // user gave, not the temporary copy that was searched.
  return sys::Error(std::string(verb) + ": --asar " + asar +
                    " holds the release key's private key (--release-key); " +
                    "it would ship from " + dir + " to every user: take the key file out of the " +
                    "app and build it again");
}

// An output folder that is missing is made, with any missing parents.
sys::Error makeFolder(const std::string& dir) {
  std::error_code ec;
  // With an error_code the call does not throw, and a folder that already exists leaves ec clear,
  // so repeated runs into one folder work.
  std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
  if (ec) return sys::Error("mkdir " + dir + ": " + ec.message());
  return {};
}

}  // namespace

// Builds the key set in memory and returns it as JSON text. Three random AES keys and an RSA pair
// are made; gate is stored as base64 alone, while the other four values are encrypted under it.
// The text therefore opens itself and needs the care of a private key, which is why Keygen writes
// it for the owner only and wipes it.
sys::Result<std::string> MakeKeySetJson() {
  sys::Bytes gate(key::kAesKeySize), code(key::kAesKeySize), auth(key::kAesKeySize);
  // Each key is filled separately and a failed random read ends the whole generation, so no key is
  // left with its initial zero bytes.
  for (sys::Bytes* k : {&gate, &code, &auth}) {
    if (auto err = sys::SecureRandom(k->data(), k->size())) return {{}, err};
  }
  // The bit count is a variadic argument that OpenSSL reads as size_t for RSA; without the cast an
  // int would be passed where a wider type is read.
  key::Pkey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(key::kRsaBits)));
  if (!pair) return {{}, cryptoError("RSA key generation failed")};
  // PKCS #1 "RSA PRIVATE KEY" and SPKI "PUBLIC KEY".
  Bio priBio(BIO_new(BIO_s_secmem())), pubBio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments mean the private key PEM is written unencrypted here;
  // its protection comes from the encryption under gate further down. Both writers return 1 on
  // success.
  if (!priBio || !pubBio ||
      PEM_write_bio_PrivateKey_traditional(priBio.get(), pair.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pubBio.get(), pair.get()) != 1) {
    return {{}, cryptoError("PEM encoding failed")};
  }
  // These copies live outside the BIOs, so the private one has to be wiped separately below.
  sys::Bytes priPem = bioBytes(priBio.get()), pubPem = bioBytes(pubBio.get());

  // nlohmann::json keeps object members sorted by name, so the order of the assignments does not
  // affect the text.
  nlohmann::json doc = nlohmann::json::object();
  doc[key::kLifeGateKeyName] = key::encodeBase64(gate);
  // Pairs each JSON name with the buffer it stores. The pointers refer to the locals above, which
  // must not be wiped until the loop has read them.
  struct Item {
    const char* name;
    sys::Bytes* value;
  } items[] = {{key::kCodeKeyByteName, &code},
               {key::kAuthKeyByteName, &auth},
               {key::kPrivateKeyPemByteName, &priPem},
               {key::kPublicKeyPemByteName, &pubPem}};
  // The error is kept outside the loop rather than returned from inside it, so the wipe below runs
  // after a failed encryption too.
  sys::Error err;
  for (const Item& it : items) {
    auto [blob, eerr] = key::encodeAes(gate, *it.value);
    if (eerr) {
      err = eerr;
      break;
    }
    doc[it.name] = key::encodeBase64(blob);
  }
  // gate can be wiped only now, since each turn of the loop encrypts with it. pubPem is left out
  // because it is the public half.
  for (sys::Bytes* b : {&gate, &code, &auth, &priPem}) key::Wipe(*b);
  if (err) return {{}, err};
  return {doc.dump(2) + "\n", {}};
}

sys::Error Keygen(const std::string& out) {
  // Refusing an existing file must not cost a key generation; the rename
  // at the end refuses one that appeared meanwhile.
  if (auto [info, err] = sys::Stat(out); !err || !sys::IsNotExist(err)) {
    // A Stat that failed for another reason than a missing file, such as a denied folder, is
    // returned as it is: it does not tell whether a key set is there.
    return err ? err : sys::Error("keygen: " + out + " exists; a key set is never overwritten");
  }
  auto [text, err] = MakeKeySetJson();
  if (err) return err;
  // The temporary name is derived from out, and the file is renamed into place only once it is
  // complete, so out never shows a partly written key set.
  auto [tmp, terr] = stagingName(out);
  sys::Error werr = terr;
  if (!werr) {
    // The file is created with owner-only access from the start, so there is no moment at which
    // others could read the keys under the temporary name.
    werr = forTarget(writeFlushed(tmp, text.data(), text.size(), sys::File::Access::kOwnerOnly),
                     tmp, out);
  }
  // Wiped before werr is looked at, so the key text is cleared whether or not the write worked.
  key::Wipe(text);
  if (werr) return werr;
  werr = sys::RenameNoReplace(tmp, out);
  // A refused rename leaves the new key set under its temporary name; it is removed so that no
  // stray copy of the keys stays on disk.
  if (werr) sys::RemoveFile(tmp);
  return werr;
}

// Seals the manifest of one file. As the only staged file, it either takes the name out whole or
// leaves what was there.
sys::Error Manifest(const key::KeySet& keys, const std::string& target, const std::string& out) {
  // stageSealed relies on this check and does not repeat it, so it must come before any sealing.
  if (auto err = keys.Usable(key::KeyUse::kAll)) return err;
  auto [staged, err] = stageManifest(keys, target, out);
  if (err) return err;
  return commit({staged});
}

// Both manifests are staged before either takes its name, so a failure
// while making them leaves the folder as it was.
sys::Result<asar::ArchiveVersion> Release(const key::KeySet& keys, const std::string& asar,
                                          const std::string& bin, const std::string& keyDir,
                                          bool allowNoVersion, const LoadedTrust* trust) {
  if (auto err = keys.Usable(key::KeyUse::kAll)) return {{}, err};
  // --asar and --bin swapped, or any file that is no archive: a release
  // that every launch would run with an archive it cannot read.
  if (!allowNoVersion) {
    // Only files that cannot be read as an archive are refused. One that is readable but has no
    // usable version passes, and its reason is printed by versionLine; Pending is stricter and
    // wants a version.
    const asar::NoVersion why = asar::ReadArchiveVersionAt(asar).none;
    if (why == asar::NoVersion::kNotAsar || why == asar::NoVersion::kHeaderTooLarge ||
        why == asar::NoVersion::kHeaderInvalid) {
      return {
          {},
          sys::Error("release: --asar " + asar + " is " + asar::describe(why) +
                     " (--asar and --bin swapped?); --allow-no-version releases it all the same")};
    }
  }
  // Made after the archive check, so a release refused for swapped arguments does not leave a new
  // folder behind.
  if (auto err = makeFolder(keyDir)) return {{}, err};
  auto [asarKey, err] = stageManifest(keys, asar, sys::JoinPath({keyDir, key::kAsarManifestName}));
  if (err) return {{}, err};
  auto [binKey, berr] = stageManifest(keys, bin, sys::JoinPath({keyDir, key::kBinManifestName}));
  if (berr) {
    // The first manifest is already on disk under its temporary name and no list holds it yet, so
    // it is discarded by hand.
    discard({asarKey});
    return {{}, berr};
  }
  // From here the list holds whatever is staged, so one discard covers a later failure.
  std::vector<Staged> files = {asarKey, binKey};
  // Without a trust file the folder gets the two manifests alone; a trust file that is already
  // there is not touched.
  if (trust != nullptr) {
    auto [t, terr] = stage(sys::JoinPath({keyDir, key::kTrustFileName}), trust->bytes);
    if (terr) {
      discard(files);
      return {{}, terr};
    }
    files.push_back(t);
  }
  // Read only to report it to the caller; a result without a version does not stop the release.
  asar::ArchiveVersion version = asar::ReadArchiveVersionAt(asar);
  if (auto cerr = commit(files)) return {{}, cerr};
  return {std::move(version), {}};
}

// A launch installs the pending pair only when the manifest vouches for the
// archive. The archive is therefore copied and flushed under a temporary
// name, then its manifest is made from that copy; the archive takes its
// name first and the manifest last. Until that last rename the folder holds
// no manifest for the new archive, so a launch that looks meanwhile sees a
// pair that does not match and installs nothing, and each name always leads
// to a whole file. The version is read from the copy the manifest covers.
sys::Result<asar::ArchiveVersion> Pending(const key::KeySet& keys, const std::string& asar,
                                          const std::string& nextDir, bool allowNoVersion,
                                          const PendingSigning* signing,
                                          const KeyNeedles* mustNotHold) {
  if (auto err = keys.Usable(key::KeyUse::kAll)) return {{}, err};
  if (auto err = makeFolder(nextDir)) return {{}, err};
  const std::string archive = sys::JoinPath({nextDir, "app.asar"});
  // Both the copy and the later steps use this one temporary name; the name app.asar is not
  // touched before commit.
  auto [archiveTmp, err] = stagingName(archive);
  if (err) return {{}, err};
  // The list of staged files does not exist yet, so a partial copy is removed here directly.
  if (auto cerr = client::CopyFile(asar, archiveTmp)) {
    sys::RemoveFile(archiveTmp);
    return {{}, forTarget(cerr, archiveTmp, archive)};
  }
  // The archive is put first because commit renames in list order. A signed pair ends up as
  // app.asar, the trust file, the statement, the manifest; an unsigned one as app.asar, then the
  // manifest.
  std::vector<Staged> files = {{archiveTmp, archive}};
  // Captures files by reference, so it also discards what is pushed later. Every failure between
  // here and commit must return through it, or temporary files stay in the folder.
  auto failed = [&](const sys::Error& e) {
    discard(files);
    return sys::Result<asar::ArchiveVersion>{{}, e};
  };
  // When signing, the signing key's own needles are used and mustNotHold is ignored; otherwise
  // mustNotHold decides, and null means no search.
  const KeyNeedles* needles = signing != nullptr ? &signing->key->needles : mustNotHold;
  if (needles != nullptr) {
    // The copy is searched, not the file at --asar, so the bytes checked are the bytes that will
    // ship even if the source changes meanwhile. A search that fails stops the pair as well.
    auto [found, ferr] = needles->FoundIn(archiveTmp);
    if (ferr) return failed(forTarget(ferr, archiveTmp, archive));
    // Without a statement of its own to sign, Pending makes publish's copy.
    if (found)
      return failed(keyInArchive(signing != nullptr ? "pending" : "publish", nextDir, asar));
  }
  asar::ArchiveVersion version = asar::ReadArchiveVersionAt(archiveTmp);
  // A signed pair needs a version even with allowNoVersion, because the statement records it. So
  // of the pairs without a version, only an unsigned one with the flag goes on.
  if (!version.has() && (!allowNoVersion || signing != nullptr)) {
    return failed(sys::Error(
        "pending: " + asar + " has no version (" + asar::describe(version.none) +
        (signing != nullptr ? "); a release statement names the version it vouches for"
                            : "); a launch would not install it over a release that has one "
                              "(--allow-no-version makes the pair all the same)")));
  }
  // This one digest goes into both the sealed manifest and the statement, so the two cannot
  // disagree about the archive.
  auto [digest, derr] = key::manifestPayload(archiveTmp);
  if (derr) return failed(derr);
  // Sealed in memory instead of through stageManifest, because the statement below needs the hash
  // of the sealed bytes before they are staged.
  auto [manifest, merr] = key::sealPayload(keys, sys::Bytes(digest.begin(), digest.end()));
  if (merr) return failed(merr);
  // The statement ties together the version, the channels, the archive's size and digest, and the
  // manifest's hash. All of them are taken from the staged copy or the bytes in memory.
  if (signing != nullptr) {
    key::ReleaseStatement st;
    st.version = version.text;
    st.channels = signing->channels;
    // Despite its name, size is the opened file; n below is its length in bytes.
    auto [size, serr] = sys::File::OpenRegular(archiveTmp);
    if (serr) return failed(serr);
    auto [n, nerr] = size.Size();
    if (nerr) return failed(nerr);
    st.archiveSize = n;
    st.archiveSha256 = digest;
    // The hash covers the sealed manifest, not the digest inside it. The same manifest bytes are
    // staged below, so they must not be sealed again in between.
    auto [md, mderr] = key::Sha256Hex(manifest);
    if (mderr) return failed(mderr);
    st.manifestSha256 = md;
    // The payload type is signed along with the statement's content; a reader has to expect the
    // same type.
    auto [env, eerr] =
        key::SignEnvelope(signing->key->key, key::kReleasePayloadType, key::StatementPayload(st));
    if (eerr) return failed(eerr);
    // The trust file is written from the bytes already loaded, not read again, so it is the one
    // the release key was checked against in run.
    auto [t, terr] = stage(sys::JoinPath({nextDir, key::kTrustFileName}), signing->trust->bytes);
    if (terr) return failed(terr);
    files.push_back(t);
    auto [r, rerr] = stage(sys::JoinPath({nextDir, key::kStatementFileName}),
                           sys::Bytes(env.begin(), env.end()));
    if (rerr) return failed(rerr);
    files.push_back(r);
  }
  // Staged and pushed last, in both the signed and the unsigned case, because its rename is what
  // makes the pair complete. A new file for this folder belongs before it.
  auto [m, mserr] = stage(sys::JoinPath({nextDir, key::kAsarManifestName}), manifest);
  if (mserr) return failed(mserr);
  files.push_back(m);
  if (auto cerr = commit(files)) return {{}, cerr};
  return {std::move(version), {}};
}

namespace {

// A failed check told with the file it is about and its likely cause.
sys::Error explained(const sys::Error& err, const char* failText, const std::string& target,
                     const std::string& manifest, const char* targetCause) {
  const std::string& m = err.message();
  // The exact fail text means the check ran and the contents differ, so the target is the likely
  // cause. targetCause lets the caller say what usually changes that kind of file.
  if (m == failText) {
    return sys::Error(m + " (" + target + " is not the file " + manifest +
                      " vouches for: " + targetCause + ", or released with another key set)");
  }
  // A message that already names one of the files, such as one about a path that cannot be read,
  // is clear enough and passes through unchanged.
  if (m.find(target) != std::string::npos || m.find(manifest) != std::string::npos) return err;
  // What remains names no file; the cause is then looked for in the manifest, not in the target.
  return sys::Error(m + " (" + manifest +
                    ": damaged, cut short, or made with another key set than --keyset)");
}

}  // namespace

// Checks the archive first and the executable second, and stops at the first that fails, so one
// run reports at most one of them. It writes nothing.
sys::Error Verify(const key::KeySet& keys, const std::string& keyDir, const std::string& asar,
                  const std::string& bin) {
  if (auto err = keys.Usable(key::KeyUse::kAll)) return err;
  const std::string asarKey = sys::JoinPath({keyDir, key::kAsarManifestName});
  const std::string binKey = sys::JoinPath({keyDir, key::kBinManifestName});
  // The manifest path comes before the target path in both checks; explained takes the two the
  // other way round.
  if (auto a = key::VerifyKavrelAsar(keys, asarKey, asar); a.err) {
    return explained(a.err, key::kVerifyAsarFail, asar, asarKey, "changed after the release");
  }
  if (auto b = key::verifyKavrelBin(keys, binKey, bin); b.err) {
    return explained(b.err, key::kVerifyBinFail, bin, binKey,
                     "changed after the release (fuses flipped or code signed after it)");
  }
  return {};
}

// Reads the whole payload into memory, so its size is bounded by the memory available. The payload
// file itself is left as it is.
sys::Error Seal(const key::KeySet& keys, const std::string& payload, const std::string& out) {
  if (auto err = keys.Usable(key::KeyUse::kAll)) return err;
  auto [bytes, err] = sys::ReadWholeFile(payload);
  if (err) return err;
  auto [staged, serr] = stageSealed(keys, bytes, out);
  // The plaintext is wiped before serr is looked at, so a failed staging does not leave it in
  // memory.
  key::Wipe(bytes);
  if (serr) return serr;
  return commit({staged});
}

namespace {

// Returns the status so that callers can write return fail(err) in one step.
int fail(const sys::Error& err) {
  sys::WriteStream(sys::Stream::kStderr, "kavrel-seal: " + err.message() + "\n");
  return 2;
}

// Loads the key set itself and asks only for KeyUse::kOpen, where the verbs that write sealed
// files ask for kAll.
int openVerb(const std::string& keysetPath, const std::string& in) {
  key::KeySet keys = key::LoadKeySet(keysetPath);
  if (auto err = keys.Usable(key::KeyUse::kOpen)) return fail(err);
  auto [payload, err] = key::VerifyFile(keys, in);
  // An error that already names the file passes on unchanged. One without the name is about the
  // content, so the path and the likely causes are added.
  if (err && err.message().find(in) == std::string::npos) {
    return fail(sys::Error("open " + in + ": " + err.message() +
                           " (damaged, not sealed, or sealed with another key set than " +
                           keysetPath + ")"));
  }
  if (err) return fail(err);
  // The payload goes out byte for byte with no newline added, so stdout can be redirected to a
  // file to get the original back.
  sys::Error werr = sys::WriteStream(
      sys::Stream::kStdout,
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  // Comes before the return so that it runs whether or not the write worked.
  key::Wipe(payload);
  return werr ? fail(werr) : 0;
}

// The outputs each verb would write and the inputs they must not replace.
sys::Error refuseInputsAsOutputs(const std::string& verb, const std::string& out,
                                 const std::string& keyset, const std::string& in,
                                 const std::string& asar, const std::string& bin,
                                 const std::string& oldFile, const std::string& newFile,
                                 const std::string& trustFile) {
  // One file a verb would write, with the inputs it must not be; each input carries its option's
  // name for the message.
  struct Output {
    std::string path;
    std::vector<Input> inputs;
  };
  // A verb without a branch below leaves the list empty and passes, for example keygen, open or
  // verify.
  std::vector<Output> outputs;
  if (verb == "diff") {
    outputs = {{out, {{"--old", oldFile}, {"--new", newFile}}}};
  } else if (verb == "seal" || verb == "manifest") {
    outputs = {{out, {{"--keyset", keyset}, {"--in", in}}}};
  } else if (verb == "release") {
    // The output is a folder here, so the check is made on the two files that will be written into
    // it, each against all three inputs.
    for (const char* name : {key::kAsarManifestName, key::kBinManifestName}) {
      outputs.push_back(
          {sys::JoinPath({out, name}), {{"--keyset", keyset}, {"--asar", asar}, {"--bin", bin}}});
    }
  } else if (verb == "pending") {
    // app.asar over --asar itself only puts a copy of it in its place.
    outputs = {
        {sys::JoinPath({out, "app.asar"}), {{"--keyset", keyset}}},
        {sys::JoinPath({out, key::kAsarManifestName}), {{"--keyset", keyset}, {"--asar", asar}}},
        {sys::JoinPath({out, key::kStatementFileName}), {{"--keyset", keyset}, {"--asar", asar}}}};
  } else if (verb == "release-key" && !trustFile.empty()) {
    // For this verb the caller passes the private key path as out, so this stops the trust file
    // from being given the private key's own path.
    outputs = {{trustFile, {{"--out", out}}}};
  }
  // The trust file's path is checked even when no --keys was given and none will be written.
  if (verb == "release" || verb == "pending") {
    outputs.push_back({sys::JoinPath({out, key::kTrustFileName}),
                       {{"--keyset", keyset}, {"--asar", asar}, {"--bin", bin}}});
  }
  for (const Output& o : outputs) {
    if (auto err = refuseInputAsOutput(verb, o.path, o.inputs)) return err;
  }
  return {};
}

// CLI11 checks required options before unknown words, so a misspelt verb
// or option was reported as a missing one ("A subcommand is required",
// "--out is required"). The first unknown word, named, or nothing.
sys::Error unknownWord(CLI::App& app, const std::vector<std::string>& args) {
  // args[0] is the program and args[1] the verb. With no verb, or with an option first such as
  // --help, CLI11 is left to answer.
  if (args.size() < 2 || args[1].rfind("-", 0) == 0) return {};
  std::vector<std::string> verbs;
  const CLI::App* sub = nullptr;
  // With a filter, get_subcommands gives the registered verbs; without one it gives those already
  // parsed, and nothing has been parsed yet.
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) {
    verbs.push_back(s->get_name());
    if (s->get_name() == args[1]) sub = s;
  }
  auto join = [](const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : ", ") + w;
    return text;
  };
  if (sub == nullptr) {
    return sys::Error("unknown verb \"" + args[1] + "\"; the verbs are " + join(verbs));
  }
  std::vector<std::string> names;
  for (const CLI::Option* o : sub->get_options()) {
    for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
  }
  // Starts after the verb. In "seal --keyset k --ouy f", --keyset is known and its value k is
  // skipped, then --ouy is reported along with the options seal does have.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Words without a leading double dash are passed over here and left for CLI11 to judge.
    if (a.rfind("--", 0) != 0 || a == "--") continue;
    // Cuts "--in=file" down to "--in"; without an equals sign find gives npos and the whole word
    // is kept.
    const std::string name = a.substr(0, a.find('='));
    const CLI::Option* o = sub->get_option_no_throw(name);
    if (o == nullptr) {
      return sys::Error(args[1] + ": unknown option " + name + "; its options are " + join(names));
    }
    // An option's value is the next word (every option but a flag has one).
    if (a.find('=') == std::string::npos && o->get_type_size_max() > 0) ++i;
  }
  return {};
}

// Declares the verbs, parses, then runs the one that was named and returns the exit status.
// Several verbs bind the same strings, which works because only one verb is parsed per run.
int run(const std::vector<std::string>& args) {
  CLI::App app{
      "kavrel-seal: makes key sets, manifests, protected files and patches for kavrel-client",
      args.empty() ? "kavrel-seal" : args[0]};
  // Requires exactly one verb, which is what makes front() on the parsed list valid after the
  // parse.
  app.require_subcommand(1);
  // An option that was not given leaves its string empty, and the tests further down read empty as
  // not given.
  std::string out, keyset, in, asar, bin, keyDir;
  bool allowNoVersion = false;

  CLI::App* keygen = app.add_subcommand("keygen", "write a fresh key set (never overwrites)");
  keygen->add_option("--out", out, "key set file to create")->required();
  CLI::App* manifest = app.add_subcommand("manifest", "seal the manifest of a target file");
  manifest->add_option("--keyset", keyset, "key set file")->required();
  manifest->add_option("--in", in, "target file (archive or executable)")->required();
  manifest->add_option("--out", out, "manifest file to write")->required();
  CLI::App* sealCmd = app.add_subcommand("seal", "seal a payload into a protected file");
  sealCmd->add_option("--keyset", keyset, "key set file")->required();
  sealCmd->add_option("--in", in, "payload file")->required();
  sealCmd->add_option("--out", out, "sealed file to write")->required();
  CLI::App* openCmd = app.add_subcommand("open", "open a sealed file; the payload goes to stdout");
  openCmd->add_option("--keyset", keyset, "key set file")->required();
  openCmd->add_option("--in", in, "sealed file")->required();
  CLI::App* release =
      app.add_subcommand("release", "write a release's manifests, asar.key and bin.key");
  release->add_option("--keyset", keyset, "key set file")->required();
  release->add_option("--asar", asar, "the release's app.asar")->required();
  release->add_option("--bin", bin, "the release's Kavrel executable")->required();
  release->add_option("--out", out, "folder for asar.key and bin.key")->required();
  release->add_flag("--allow-no-version", allowNoVersion,
                    "release an --asar that is not an asar archive all the same");
  std::string trustFile, releaseKey, newKey;
  release->add_option("--keys", trustFile,
                      "the release key's trust file (release-keys.json), copied into --out: the "
                      "installation then takes only updates the release key signed");
  CLI::App* pending = app.add_subcommand(
      "pending", "make a pending-update folder: app.asar and its asar.key, manifest last");
  pending->add_option("--keyset", keyset, "key set file")->required();
  pending->add_option("--asar", asar, "the new app.asar")->required();
  pending->add_option("--out", out, "pending-update folder (the client's -next)")->required();
  std::vector<std::string> pendingChannels;
  pending->add_option("--release-key", releaseKey,
                      "the private release key: the pair is signed (release.json)");
  pending->add_option("--keys", trustFile, "the release key's trust file (release-keys.json)");
  pending->add_option("--channel", pendingChannels,
                      "a channel the statement names (repeatable; latest when none is given)");
  pending->add_flag("--allow-no-version", allowNoVersion,
                    "make the pair even when app.asar has no readable version (package.json at "
                    "its root, packed, with a semantic \"version\"): a launch installs such an "
                    "archive only over one without a version, or to repair a damaged "
                    "installation, never over a release that has one");
  seal::WholeOptions wo;
  CLI::App* whole = app.add_subcommand(
      "whole", "make a whole release's pending folder from an unpacked app folder, signed");
  whole->add_option("--app", wo.app, "the unpacked app (Kavrel's executable, resources, keys)")
      ->required();
  whole->add_option("--out", wo.out, "pending folder (the client's -next)")->required();
  whole->add_option("--release-key", wo.releaseKey, "the private release key")->required();
  whole->add_option("--keys", wo.trustFile, "the release key's trust file")->required();
  whole->add_option("--channel", wo.channels, "a channel the statement names (repeatable)");
  whole->add_option("--floor", wo.floor, "no launch goes back from this release below it");
  whole->add_option("--from", wo.from,
                    "the unpacked release installations have: its unchanged files are not shipped");
  CLI::App* verify = app.add_subcommand(
      "verify", "check an installation as the client would; exit status 0 (passes) or 1");
  verify->add_option("--keyset", keyset, "key set file")->required();
  verify->add_option("--key", keyDir, "folder with asar.key and bin.key")->required();
  verify->add_option("--asar", asar, "installed app.asar")->required();
  verify->add_option("--bin", bin, "installed Kavrel executable")->required();
  std::string oldFile, newFile;
  CLI::App* diff = app.add_subcommand(
      "diff", "write a bsdiff 4 patch from OLD to NEW (what the client's -method patch applies)");
  diff->add_option("--old", oldFile, "the installed release's file")->required();
  diff->add_option("--new", newFile, "the next release's file")->required();
  diff->add_option("--out", out, "patch file to write")->required();

  // publish, refresh and whole fill their own option structs, so the shared out and asar stay
  // empty for them and the output check in run does not see their paths.
  PublishOptions po;
  CLI::App* publish = app.add_subcommand(
      "publish",
      "put a release into a feed folder (archive, manifest, a patch from each --from) and add it "
      "to the channel's feed, CHANNEL.json, last");
  publish->add_option("--keyset", keyset, "key set file")->required();
  publish->add_option("--asar", po.asar, "the new release's app.asar")->required();
  publish->add_option("--from", po.from,
                      "an archive users have (repeatable): a patch from it is published");
  publish->add_option("--channel", po.channel, "the channel, e.g. latest or beta")->required();
  publish->add_option("--out", po.out, "the feed folder, made when missing")->required();
  publish->add_flag("--prereleases", po.prereleases,
                    "the channel takes prerelease versions (chosen when its feed is made)");
  publish->add_option("--release-key", po.releaseKey, "the private release key that signs");
  publish->add_option("--keys", po.keys, "its trust file (release-keys.json), copied into --out");
  publish->add_option("--expires-in", po.expiresInDays,
                      "days the signed feed stays valid (default 14; renew with refresh)");
  publish->add_flag("--unsigned", po.unsignedFeed,
                    "write the unsigned feed of format 1, no statement (no release key)");
  publish
      ->add_option("--rollout", po.rollout,
                   "percent of installations offered the release on this channel (1-100)")
      ->check(CLI::Range(1, 100));
  publish->add_option("--name", po.name, "the release's name, shown with it");
  publish->add_option("--notes", po.notesFile, "a UTF-8 file of the release's notes");

  // Kept apart from out, so the call that checks outputs has to choose between the two by verb.
  std::string keyOut;
  CLI::App* releaseKeyCmd = app.add_subcommand(
      "release-key",
      "make a release key (private, owner-only) and its trust file; never overwrites either");
  releaseKeyCmd->add_option("--out", keyOut, "private key file to create (PKCS#8 PEM)")->required();
  releaseKeyCmd->add_option("--keys", trustFile,
                            "trust file to create (release-keys.json); leave it out for a key to "
                            "rotate to (rotate-key)");
  CLI::App* rotateKey = app.add_subcommand(
      "rotate-key", "add a root to the trust file that trusts --new-key in place of --release-key");
  rotateKey->add_option("--keys", trustFile, "the trust file (release-keys.json)")->required();
  rotateKey->add_option("--release-key", releaseKey, "the current private release key")->required();
  rotateKey->add_option("--new-key", newKey, "the new private release key (from release-key)")
      ->required();
  RefreshOptions ro;
  CLI::App* refresh = app.add_subcommand(
      "refresh", "re-sign a channel's feed with the next sequence and a new expiry");
  refresh->add_option("--release-key", ro.releaseKey, "the private release key")->required();
  refresh->add_option("--out", ro.out, "the feed folder")->required();
  refresh->add_option("--channel", ro.channel, "the channel")->required();
  refresh->add_option("--keys", ro.keys,
                      "the trust file (default: release-keys.json in the feed folder)");
  refresh->add_option("--expires-in", ro.expiresInDays, "days the feed stays valid (default 14)");

  // Must come before the parse, or CLI11 would report a missing option first and hide the misspelt
  // word.
  if (auto err = unknownWord(app, args)) return fail(err);
  // CLI11 takes its argument vector reversed.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  // Drops the program name, which the reversal has put last: {prog, seal, --in, p} becomes {p,
  // --in, seal}.
  if (!rev.empty()) rev.pop_back();
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    std::ostringstream text;
    // CLI11 reports a request for help as a ParseError too. exit writes the text into the stream
    // and returns 0 for help, nonzero for a real error.
    int status = app.exit(e, text, text);
    sys::WriteStream(sys::Stream::kStderr, text.str());
    // CLI11 has its own codes for the kinds of error; they are folded into 2, the status fail
    // gives.
    return status == 0 ? 0 : 2;
  }

  const std::string verb = app.get_subcommands().front()->get_name();
  // Runs before any verb's work, so a refused command line has changed nothing on disk.
  if (auto err = refuseInputsAsOutputs(verb, verb == "release-key" ? keyOut : out, keyset, in, asar,
                                       bin, oldFile, newFile, trustFile)) {
    return fail(err);
  }
  // An App tests true when its verb was parsed. The verbs from here to diff come before the shared
  // key set load: they either use none or, like open, load their own.
  if (*keygen) {
    if (auto err = Keygen(out)) return fail(err);
    return 0;
  }
  if (*releaseKeyCmd) {
    auto [id, err] = MakeReleaseKey(keyOut, trustFile);
    if (err) return fail(err);
    // The key files exist by now; a failed write to stdout still gives status 2, because the user
    // has not seen the key id. The other verbs that print follow the same rule.
    sys::Error werr = sys::WriteStream(
        sys::Stream::kStdout,
        "kavrel-seal: release-key: key id " + id + "\n  private key " + keyOut +
            " (keep it secret: never in the app or a repository)\n" +
            (trustFile.empty() ? std::string()
                               : "  trust file " + trustFile + " (root 1; ships with the app)\n"));
    return werr ? fail(werr) : 0;
  }
  if (*rotateKey) {
    auto [version, err] = RotateKey(trustFile, releaseKey, newKey);
    if (err) return fail(err);
    sys::Error werr =
        sys::WriteStream(sys::Stream::kStdout, "kavrel-seal: rotate-key: " + trustFile + " root " +
                                                   std::to_string(version) + " trusts --new-key " +
                                                   newKey + " alone; sign with it from now on\n");
    return werr ? fail(werr) : 0;
  }
  if (*refresh) {
    auto [refreshed, err] = Refresh(ro);
    if (err) return fail(err);
    sys::Error werr =
        sys::WriteStream(sys::Stream::kStdout, DescribeRefreshed(refreshed, ro.channel));
    return werr ? fail(werr) : 0;
  }
  if (*openCmd) return openVerb(keyset, in);
  if (*whole) {
    auto [made, err] = Whole(wo);
    if (err) return fail(err);
    sys::Error werr = sys::WriteStream(
        sys::Stream::kStdout, "kavrel-seal: whole: release " + made.version + " in " + wo.out +
                                  ": " + std::to_string(made.shipped) + " files shipped, " +
                                  std::to_string(made.kept) + " kept from --from\n");
    return werr ? fail(werr) : 0;
  }
  if (*diff) {
    if (auto err = Diff(oldFile, newFile, out)) return fail(err);
    return 0;
  }
  // Loading reports no error here. A bad key set shows when the verb's function calls Usable,
  // which Verify, Release, Pending, Manifest and Seal do first.
  key::KeySet keys = key::LoadKeySet(keyset);
  if (*verify) {
    if (auto err = Verify(keys, keyDir, asar, bin)) {
      sys::WriteStream(sys::Stream::kStderr, "kavrel-seal: verify: " + err.message() + "\n");
      // Any error from Verify gives 1, an unusable key set included, while a command line that
      // does not parse gives 2.
      return 1;
    }
    sys::WriteStream(sys::Stream::kStdout, "kavrel-seal: verify: passes\n");
    return 0;
  }
  if (*publish) {
    auto [published, err] = Publish(keys, po);
    if (err) return fail(err);
    sys::Error werr =
        sys::WriteStream(sys::Stream::kStdout, DescribePublished(published, po.channel));
    return werr ? fail(werr) : 0;
  }
  if (*release || *pending) {
    // signing holds pointers to rk and trust, so all three are declared in this scope and outlive
    // the call to Pending.
    LoadedTrust trust;
    LoadedKey rk;
    PendingSigning signing;
    // True when exactly one of the two is given. The check is for pending only, since release
    // takes --keys alone.
    if (*pending && releaseKey.empty() != trustFile.empty()) {
      return fail(sys::Error("pending: --release-key and --keys go together"));
    }
    // An unsigned pair has no statement to carry channels, so the option is refused instead of
    // being dropped without a word.
    if (*pending && releaseKey.empty() && !pendingChannels.empty()) {
      return fail(sys::Error("pending: --channel is for a signed pair (--release-key, --keys)"));
    }
    // release has no --release-key option, so this and the loading below apply to pending. The
    // path is checked before the key is read.
    if (!releaseKey.empty()) {
      if (auto err = refuseKeyInside(verb, releaseKey, "--out", out)) return fail(err);
    }
    if (!trustFile.empty()) {
      auto [t, terr] = LoadTrust(verb, trustFile);
      if (terr) return fail(terr);
      trust = std::move(t);
    }
    // Comes after the trust file is loaded, because RequireCurrentKey compares the key with it.
    if (!releaseKey.empty()) {
      auto [k, kerr] = LoadReleaseKey(verb, releaseKey);
      if (kerr) return fail(kerr);
      rk = std::move(k);
      if (auto err = RequireCurrentKey(verb, rk, trust)) return fail(err);
      // The addresses are taken only now, after both objects were moved into place. Without
      // --channel the statement names latest alone.
      signing = {&rk, &trust,
                 pendingChannels.empty() ? std::vector<std::string>{"latest"} : pendingChannels};
    }
    // A null pointer tells the function that the option was not given: Release then copies no
    // trust file, and Pending makes an unsigned pair.
    auto [version, err] =
        *release
            ? Release(keys, asar, bin, out, allowNoVersion, trustFile.empty() ? nullptr : &trust)
            : Pending(keys, asar, out, allowNoVersion, releaseKey.empty() ? nullptr : &signing);
    if (err) return fail(err);
    sys::Error werr = sys::WriteStream(sys::Stream::kStdout,
                                       versionLine(*release ? "release" : "pending", version));
    return werr ? fail(werr) : 0;
  }
  // The other verbs have returned by now, so what is not manifest is seal. A new verb needs its
  // own branch above, or it would be run as seal.
  sys::Error err;
  if (*manifest) {
    err = Manifest(keys, in, out);
  } else {
    err = Seal(keys, in, out);
  }
  return err ? fail(err) : 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // Every way out of a run goes through here: a failed allocation ends it
  // with a message and status 2, not an abort.
  try {
    // bad_alloc derives from std::exception, so its handler has to come first to give its own
    // message.
    return run(args);
  } catch (const std::bad_alloc&) {
    return fail(sys::Error("out of memory"));
  } catch (const std::exception& e) {
    return fail(sys::Error(e.what()));
  }
}

}  // namespace seal
