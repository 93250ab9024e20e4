/*
 * Turns the key and trust files named on the command line into checked values, and uses them to
 * make a key, extend the chain of roots, read signed statements back and date an expiry. A verb
 * that signs with an existing key loads it and the trust file, then confirms through
 * RequireCurrentKey that they belong together. Output is assembled in memory, staged beside its
 * final name and renamed last. Private key text is wiped once it has been parsed or written.
 */
#include "signing.h"

#include <chrono>
#include <cstdio>

#include "key/base64.h"
#include "key/wipe.h"
#include "staging.h"
#include "sys/file_info.h"
#include "sys/system_error.h"

namespace seal {

namespace {

// Success means the path is free. A lookup that fails for a reason other than absence is returned
// as an error, so an unreadable folder is not mistaken for a free name.
sys::Error exists(const std::string& verb, const std::string& path, const char* what) {
  auto [info, err] = sys::Stat(path);
  if (!err) return sys::Error(verb + ": " + path + " exists; " + what + " is never overwritten");
  if (!sys::IsNotExist(err)) return err;
  return {};
}

sys::Result<sys::Bytes> readDocument(const std::string& path) {
  auto [bytes, tooLarge, err] = sys::ReadSmallFile(path, key::kMaxSignedDocumentSize);
  if (err) return {{}, err};
  if (tooLarge) {
    return {{},
            sys::Error(path + " is larger than " + std::to_string(key::kMaxSignedDocumentSize) +
                       " bytes, more than any trust file or statement")};
  }
  return {std::move(bytes), {}};
}

sys::Bytes textBytes(const std::string& s) { return sys::Bytes(s.begin(), s.end()); }

// The staged file renamed in where no file is: never over one.
sys::Error commitNew(const Staged& s) {
  sys::Error err = sys::RenameNoReplace(s.tmp, s.path);
  if (err) sys::RemoveFile(s.tmp);
  return err;
}

}  // namespace

sys::Result<LoadedKey> LoadReleaseKey(const std::string& verb, const std::string& path) {
  auto [pem, tooLarge, err] = sys::ReadSmallFile(path, key::kMaxSignedDocumentSize);
  if (err) return {{}, err};
  LoadedKey k;
  k.path = path;
  // Failures from here on are gathered in kerr instead of returned, so that the one Wipe below
  // covers success and failure alike. An early return before it would leave the private key text
  // in memory.
  sys::Error kerr;
  if (tooLarge) {
    kerr = sys::Error(verb + ": --release-key " + path + " is larger than any private key");
  } else {
    auto [needles, nerr] = KeyNeedles::FromPem(pem, path);
    if (nerr) {
      kerr = sys::Error(verb + ": --release-key " + nerr.message() +
                        "; make one with kavrel-seal release-key");
    } else {
      k.needles = std::move(needles);
      auto [rk, lerr] = key::LoadPrivateKey(pem);
      if (lerr) {
        kerr = sys::Error(verb + ": --release-key " + path + ": " + lerr.message());
      } else {
        k.key = std::move(rk);
      }
    }
  }
  key::Wipe(pem);
  if (kerr) return {{}, kerr};
  return {std::move(k), {}};
}

sys::Result<LoadedTrust> LoadTrust(const std::string& verb, const std::string& path) {
  auto [bytes, err] = readDocument(path);
  if (err) return {{}, err};
  LoadedTrust t;
  t.path = path;
  // Checked before parsing: a private key given by mistake would otherwise be reported as a
  // malformed trust file, and its bytes released without being wiped.
  if (auto perr = refusePrivateKeyAsTrustFile(verb, bytes, path)) {
    key::Wipe(bytes);
    return {{}, perr};
  }
  auto [trust, terr] = key::ParseTrustFile(bytes);
  if (terr) {
    return {
        {},
        sys::Error(verb + ": --keys " + path + " is not a valid trust file: " + terr.message())};
  }
  t.bytes = std::move(bytes);
  t.trust = std::move(trust);
  return {std::move(t), {}};
}

sys::Error RequireCurrentKey(const std::string& verb, const LoadedKey& k, const LoadedTrust& t) {
  const key::Root& root = t.trust.last();
  // Only the last root counts. With root 1 listing key A and root 2 listing key B, B passes and A
  // is refused, although A still appears in the file.
  for (const key::PublicKey& p : root.keys) {
    if (p.keyId == k.key.publicKey().keyId) return {};
  }
  return sys::Error(verb + ": --release-key " + k.path + " (key " + k.key.publicKey().keyId +
                    ") is not a key of " + t.path + "'s current root (version " +
                    std::to_string(root.version) +
                    "): installations would trust nothing it signs (a retired key, or another "
                    "publisher's; see kavrel-seal rotate-key)");
}

std::vector<key::PublicKey> EveryKey(const key::TrustFile& t) {
  std::vector<key::PublicKey> keys;
  for (const key::Root& r : t.roots) {
    for (const key::PublicKey& p : r.keys) {
      bool seen = false;
      for (const key::PublicKey& q : keys) seen = seen || q.keyId == p.keyId;
      if (!seen) keys.push_back(p);
    }
  }
  return keys;
}

sys::Result<std::string> MakeReleaseKey(const std::string& keyOut, const std::string& trustOut) {
  // These lookups only end a hopeless run early; a file that appears after them is still not
  // overwritten, because commitNew renames without replacing.
  if (auto err = exists("release-key", keyOut, "a private key")) return {{}, err};
  if (!trustOut.empty()) {
    if (auto err = exists("release-key", trustOut, "a trust file")) return {{}, err};
  }
  auto [rk, gerr] = key::GenerateReleaseKey();
  if (gerr) return {{}, gerr};
  const key::PublicKey pub = rk.publicKey();
  auto [root, serr] = key::SignEnvelope(rk, key::kRootPayloadType, key::RootPayload(1, {pub}));
  if (serr) return {{}, serr};
  auto [trustText, terr] = key::TrustFileText({root});
  if (terr) return {{}, terr};

  auto [pem, perr] = rk.PrivateKeyPem();
  if (perr) return {{}, perr};
  auto [keyTmp, nerr] = stagingName(keyOut);
  sys::Error werr = nerr;
  if (!werr) {
    werr = forTarget(writeFlushed(keyTmp, pem.data(), pem.size(), sys::File::Access::kOwnerOnly),
                     keyTmp, keyOut);
  }
  key::Wipe(pem);
  if (werr) return {{}, werr};
  if (trustOut.empty()) {
    if (auto cerr = commitNew({keyTmp, keyOut})) return {{}, cerr};
    return {pub.keyId, {}};
  }
  auto [trustStaged, tserr] = stage(trustOut, textBytes(trustText));
  if (tserr) {
    sys::RemoveFile(keyTmp);
    return {{}, tserr};
  }
  // The key first: a trust file is never left naming a key that is not kept.
  if (auto cerr = commitNew({keyTmp, keyOut})) {
    discard({trustStaged});
    return {{}, cerr};
  }
  if (auto cerr = commitNew(trustStaged)) return {{}, cerr};
  return {pub.keyId, {}};
}

// Checks both keys against the chain, signs one more root and rewrites the file with the old roots
// followed by the new one. Nothing on disk changes until the assembled text has passed
// AdvanceTrust from the present last root.
sys::Result<std::uint64_t> RotateKey(const std::string& trustPath, const std::string& oldKey,
                                     const std::string& newKey) {
  const std::string verb = "rotate-key";
  auto [t, terr] = LoadTrust(verb, trustPath);
  if (terr) return {{}, terr};
  auto [oldK, oerr] = LoadReleaseKey(verb, oldKey);
  if (oerr) return {{}, oerr};
  if (auto err = RequireCurrentKey(verb, oldK, t)) return {{}, err};
  auto [newK, nerr] = LoadReleaseKey(verb, newKey);
  if (nerr) return {{}, sys::Error(nerr.message())};
  if (newK.key.publicKey().keyId == oldK.key.publicKey().keyId) {
    return {{}, sys::Error(verb + ": --new-key " + newKey + " is the same key as --release-key")};
  }
  // All roots are searched, not just the last, so a retired key cannot come back: with roots {A}
  // and {B}, rotating from B to A is refused.
  for (const key::Root& r : t.trust.roots) {
    for (const key::PublicKey& p : r.keys) {
      if (p.keyId == newK.key.publicKey().keyId) {
        return {{},
                sys::Error(verb + ": --new-key " + newKey + " was a key of root " +
                           std::to_string(r.version) +
                           " already; make a fresh one with "
                           "kavrel-seal release-key")};
      }
    }
  }
  const std::uint64_t version = t.trust.last().version + 1;
  if (t.trust.roots.size() >= key::kMaxRoots) {
    return {{}, sys::Error(verb + ": " + trustPath + " holds the most roots a reader takes")};
  }
  // The old key's signature links the new root to the one before it, and the new key's shows that
  // its private half is at hand. The payload lists the new key alone, so once this is committed
  // RequireCurrentKey refuses the old one.
  auto [root, serr] = key::SignEnvelope({&oldK.key, &newK.key}, key::kRootPayloadType,
                                        key::RootPayload(version, {newK.key.publicKey()}));
  if (serr) return {{}, serr};
  // The roots there are kept as they are: their signatures are over their
  // payloads' bytes.
  std::vector<std::string> roots;
  for (const key::Root& r : t.trust.roots) roots.push_back(key::EnvelopeText(r.envelope));
  roots.push_back(root);
  auto [text, xerr] = key::TrustFileText(roots);
  if (xerr) return {{}, xerr};
  // What installations will take: checked before it replaces the old file.
  auto [check, cerr] = key::AdvanceTrust(t.trust.last(), textBytes(text));
  if (cerr || !check.advanced) {
    return {{}, sys::Error(verb + ": the new trust file does not verify: " + cerr.message())};
  }
  auto [staged, sterr] = stage(trustPath, textBytes(text));
  if (sterr) return {{}, sterr};
  if (auto err = commit({staged})) return {{}, err};
  return {version, {}};
}

sys::Result<key::ReleaseStatement> ReadStatement(const sys::Bytes& bytes, const key::TrustFile& t,
                                                 const std::string& path) {
  auto bad = [&](const std::string& why) {
    return sys::Result<key::ReleaseStatement>{{}, sys::Error(path + ": " + why)};
  };
  auto [env, perr] = key::ParseEnvelope(bytes);
  if (perr) return bad(perr.message());
  // Verified before the payload is parsed, so content without a valid signature never reaches
  // ParseStatement. EveryKey includes retired keys, so a statement signed before a rotation can
  // still be read.
  if (!key::VerifyEnvelope(env, key::kReleasePayloadType, EveryKey(t))) {
    return bad("its signature is by no key of the trust file (changed, or another publisher's)");
  }
  auto [s, serr] = key::ParseStatement(env.payload);
  if (serr) return bad(serr.message());
  return {std::move(s), {}};
}

sys::Result<std::string> ExpiresIn(int days) {
  using namespace std::chrono;
  const std::int64_t t = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() +
                         static_cast<std::int64_t>(days) * 86400;
  if (t < 0) return {{}, sys::Error("the system clock is before 1970")};
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = t / 86400 + 719468;
  const std::int64_t secs = t % 86400;
  // Days now count from 0000-03-01, and an era is the 146097 days of 400 Gregorian years. Starting
  // years in March puts the leap day last, where it shifts no other month. For 2024-02-29, t /
  // 86400 is 19782, z is 739250, era is 5 and doe is 8765.
  const std::int64_t era = z / 146097, doe = z - era * 146097;
  // The division terms take out earlier leap days before dividing by 365: 8765 gives (8765 - 6) /
  // 365 = 23, and doy becomes 8765 - 8400 = 365, the last day of a leap year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // March to July and August to December hold 153 days each, which this spreads over the months:
  // doy 365 gives mp 11, with March as 0.
  const std::int64_t mp = (5 * doy + 2) / 153;
  // With mp 11 the day is 365 - 337 + 1 = 29 and the month 11 - 9 = 2. January and February belong
  // to the March-based year before, so y adds one for them: 23 + 2000 + 1 = 2024.
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  if (y > 9999) return {{}, sys::Error("the expiry is past the year 9999")};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(y),
                static_cast<int>(m), static_cast<int>(d), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return {buf, {}};
}

}  // namespace seal
