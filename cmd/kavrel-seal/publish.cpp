/*
 * Publishes a release into a feed folder and renews a channel's signed feed. Publish checks its
 * options, locks the folder, reads the channel's feed, puts the archive and its manifest in place,
 * makes the patches, merges the release statement and writes the feed last, so a feed names only
 * files already committed. Refresh takes the same lock but changes only a signed feed's sequence,
 * expiry and trust file. Both go through readFeed, which decides whether the feed on disk may be
 * extended, and the lock must be taken before that read because the new feed is derived from the
 * old one.
 */
#include "publish.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "asar/archive_version.h"
#include "bsdiff/bsdiff.h"
#include "key/base64.h"
#include "key/checks.h"
#include "key/statement.h"
#include "seal_tool.h"
#include "signing.h"
#include "staging.h"
#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/file_lock.h"
#include "sys/path.h"
#include "sys/system_error.h"

namespace seal {

namespace {

using json = nlohmann::json;

sys::Error publishError(const std::string& message) { return sys::Error("publish: " + message); }

// A sequence a JavaScript reader holds exactly.
constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53) - 1;

// A channel names a file in the feed folder and a part of a URL: plain
// ASCII, no separators, no leading dot.
bool validChannel(const std::string& c) {
  // The length is 1 to 64, and the empty test comes first because c[0] is read after it. "beta-2"
  // passes; "", ".beta", "-beta" and "a/b" do not.
  if (c.empty() || c.size() > 64 || c[0] == '.' || c[0] == '-') return false;
  // Explicit ranges keep the answer independent of the locale, and bytes outside ASCII fail
  // whether char is signed or not.
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '_' || ch == '-';
  });
}

// The digest is hex text, and it is compared as text with the digests in statements and feeds, so
// they must all keep the same spelling.
sys::Result<std::string> digestOf(const std::uint8_t* data, std::size_t n) {
  key::Sha256 sha;
  if (auto err = sha.Update(data, n)) return {{}, err};
  return sha.HexDigest();
}

// Asks the opened file for its size, so the archive need not be read when no patch is to be made.
sys::Result<std::uint64_t> sizeOf(const std::string& path) {
  auto [f, err] = sys::File::OpenRegular(path);
  if (err) return {{}, err};
  return f.Size();
}

// The channel's feed as it is now, or a fresh one: its format (0 when
// there is none yet), sequence and the members publish carries on. Only a
// feed of a format this tool writes is extended; a signed one only when its
// signature is by a key of the trust file. Anything else is refused, never
// overwritten.
struct Feed {
  // Tells Refresh a signed feed from an unsigned one. Publish does not look at it and lets
  // --unsigned decide the format it writes.
  int format = 0;
  // Stays 0 for a fresh feed and for format 1, so the first signed feed of a channel gets sequence
  // 1.
  std::uint64_t sequence = 0;
  json body;  // the format 1 object, or the format 2 payload
};

// Sorts the file at `path` into three cases: missing gives a fresh feed, a feed that passes the
// checks gives its body, and the rest is an error. `prereleases` matters only for the fresh feed.
// `trust` is null in an unsigned publish, which therefore cannot replace a signed feed.
sys::Result<Feed> readFeed(const std::string& verb, const std::string& path,
                           const std::string& channel, bool prereleases, const LoadedTrust* trust) {
  // Hides the namespace's publishError on purpose of the prefix: Refresh calls this too, and its
  // messages must start with its own verb.
  auto publishError = [&](const std::string& m) { return sys::Error(verb + ": " + m); };
  auto notOurs = [&] {
    return sys::Result<Feed>{{},
                             publishError(path + " is not a feed this tool wrote; it is left "
                                                 "as it is")};
  };
  auto [info, serr] = sys::Stat(path);
  if (serr) {
    // Only a file that does not exist counts as no feed. Another failure, such as denied access,
    // must not start the channel afresh, since that would reset its sequence to 0.
    if (!sys::IsNotExist(serr)) return {{}, serr};
    return {
        Feed{0, 0,
             json{{"channel", channel}, {"prereleases", prereleases}, {"releases", json::array()}}},
        {}};
  }
  // This bound holds for both formats, because the format is known only after parsing. A signed
  // feed must also fit kMaxFeedSize, tested below.
  auto [bytes, tooLarge, err] = sys::ReadSmallFile(path, kMaxOldFeedSize);
  if (err) return {{}, err};
  if (tooLarge) return {{}, publishError(path + " is larger than any feed this tool writes")};
  // The last argument turns exceptions off: malformed text yields a discarded value, tested next.
  json outer = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // The order matters: contains and the index are reached only for an object, and the integer test
  // lets get() below convert without throwing. A value of 2.0 or "2" ends here; 3 goes on to the
  // unknown format message.
  if (outer.is_discarded() || !outer.is_object() || !outer.contains("kavrelFeed") ||
      !outer["kavrelFeed"].is_number_integer()) {
    return notOurs();
  }
  const std::int64_t format = outer["kavrelFeed"].get<std::int64_t>();
  Feed feed;
  if (format == kUnsignedFeedFormat) {
    feed.format = kUnsignedFeedFormat;
    feed.body = std::move(outer);
  } else if (format == kSignedFeedFormat) {
    if (trust == nullptr) {
      return {{},
              publishError(path + " is signed (feed format 2): an unsigned feed in its place "
                                  "would be refused by every installation that checks it; "
                                  "publish with --release-key and --keys")};
    }
    // checkFeedSize keeps this tool from writing a larger one, so a signed feed above the limit is
    // not its work.
    if (bytes.size() > kMaxFeedSize) return notOurs();
    auto [env, eerr] = key::ParseEnvelope(bytes, kMaxFeedSize);
    if (eerr) return {{}, publishError(path + ": " + eerr.message())};
    // The signature is checked before the payload is parsed, so nothing in it is believed earlier.
    // A key from the whole trust file will do here, while the key that signs the new feed must
    // pass RequireCurrentKey.
    if (!key::VerifyEnvelope(env, key::kFeedPayloadType, EveryKey(trust->trust))) {
      return {{},
              publishError(path + " is signed by no key of " + trust->path +
                           " (changed, or another publisher's); it is left as it is")};
    }
    feed.format = kSignedFeedFormat;
    feed.body = json::parse(env.payload.begin(), env.payload.end(), nullptr, false);
    // The format is checked again inside the payload because the outer "kavrelFeed" is added after
    // signing and the signature does not cover it. A missing member reads as null and fails the
    // comparison. The unsigned test rejects a sequence of -1 or 1.5, so the get() below is exact.
    if (feed.body.is_discarded() || !feed.body.is_object() ||
        feed.body.value("kavrelFeed", json()) != kSignedFeedFormat ||
        !feed.body.value("sequence", json()).is_number_unsigned()) {
      return notOurs();
    }
    feed.sequence = feed.body["sequence"].get<std::uint64_t>();
    // Another channel's feed under this name: its sequence is not this one's.
    if (feed.body.value("channel", json()) != channel) {
      return {{},
              publishError(path + " is the signed feed of channel " +
                           feed.body.value("channel", json()).dump() + ", not " + channel +
                           "; it is left as it is")};
    }
  } else {
    return {{},
            publishError(path + " has feed format " + outer["kavrelFeed"].dump() +
                         "; this tool writes formats 1 and 2")};
  }
  // Publish later calls get<bool>() on "prereleases" and walks "releases" without testing their
  // types, so both formats must pass here. The entries inside the array are not checked; latestOf
  // and keptBeside skip those without a text version.
  if (!feed.body.value("releases", json()).is_array() ||
      !feed.body.value("prereleases", json()).is_boolean()) {
    return notOurs();
  }
  return {std::move(feed), {}};
}

// The signed feed's file: the envelope of `payload`, with "kavrelFeed": 2
// beside its members so that a reader of format 1 says what it meets.
sys::Result<std::string> signedFeedText(const LoadedKey& k, const nlohmann::ordered_json& payload) {
  // These compact bytes are what gets signed, and readFeed parses them back out of the envelope.
  // The indentation added to the outer object at the end does not touch them.
  const std::string text = payload.dump();
  auto [env, err] =
      key::SignEnvelope(k.key, key::kFeedPayloadType, sys::Bytes(text.begin(), text.end()));
  if (err) return {{}, err};
  nlohmann::ordered_json e = nlohmann::ordered_json::parse(env);
  // An ordered object keeps insertion order, so "kavrelFeed" stands first in the file.
  nlohmann::ordered_json out;
  out["kavrelFeed"] = kSignedFeedFormat;
  for (auto it = e.begin(); it != e.end(); ++it) out[it.key()] = it.value();
  return {out.dump(2) + "\n", {}};
}

// A feed of exactly kMaxFeedSize bytes still passes. Callers run this on the finished text before
// they stage the statement, trust file or feed, so a refusal leaves the old feed as it was.
sys::Error checkFeedSize(const std::string& path, std::size_t n) {
  if (n <= kMaxFeedSize) return {};
  return publishError(path + " would be " + std::to_string(n) + " bytes, more than the " +
                      std::to_string(kMaxFeedSize) + " a reader takes; give fewer --from");
}

// Both ends are allowed: 1 and kMaxExpiresInDays pass, 0 and negatives do not. The message has no
// verb, so each caller adds its own.
sys::Error checkExpiry(int days) {
  if (days >= 1 && days <= kMaxExpiresInDays) return {};
  return sys::Error("--expires-in " + std::to_string(days) + " must be 1 to " +
                    std::to_string(kMaxExpiresInDays) + " days");
}

// One run at a time into a feed folder: each rewrites a feed it has read.
// The lock file goes again while it is still held, so that a copy of the
// folder (or a commit of it) does not carry it: a run that opened it
// before meets a file no longer at its path and opens the new one. Windows
// refuses to remove a file open elsewhere; there it stays.
class FolderLock {
 public:
  // The empty lock that goes with lockFolder's error results.
  FolderLock() = default;
  FolderLock(sys::FileLock lock, std::string path)
      : lock_(std::move(lock)), path_(std::move(path)) {}
  // A moved-from object still runs its destructor. The isOpen() test there is what must keep it
  // from removing the file under the new owner, so a moved-from FileLock has to report itself
  // closed.
  FolderLock(FolderLock&&) = default;
  FolderLock& operator=(FolderLock&&) = default;
  ~FolderLock() {
    // The body runs before lock_ is destroyed, so the file is removed while the lock is held. The
    // result is ignored because a file left behind does no harm: the next run opens and locks it
    // again.
    if (lock_.isOpen()) sys::RemoveFile(path_);
  }

 private:
  sys::FileLock lock_;
  std::string path_;
};

// The folder must exist already, since the lock file is made inside it. Publish creates it first;
// Refresh expects it to be there.
sys::Result<FolderLock> lockFolder(const std::string& out, const char* verb) {
  const std::string path = sys::JoinPath({out, ".publish.lock"});
  auto [lock, lerr] = sys::FileLock::Open(path);
  if (lerr) return {{}, lerr};
  auto [held, herr] = lock.TryLockExclusive();
  if (herr) return {{}, herr};
  // The attempt does not wait. No FolderLock has been made at this point, so leaving here does not
  // remove the lock file, which belongs to the run that holds it.
  if (!held) {
    return {{},
            sys::Error(std::string(verb) + ": another publish or refresh is writing into " + out +
                       "; try again")};
  }
  return {FolderLock(std::move(lock), path), {}};
}

// The highest version in the feed's releases.
std::optional<asar::Semver> latestOf(const json& releases) {
  // Stays empty when no entry has a version that parses, and then Publish accepts whatever version
  // comes first.
  std::optional<asar::Semver> latest;
  for (const json& r : releases) {
    // value() throws on something that is not an object, so is_object() has to come first.
    if (!r.is_object() || !r.value("version", json()).is_string()) continue;
    auto v = asar::ParseSemver(r["version"].get<std::string>());
    if (v && (!latest || asar::CompareSemver(*v, *latest) > 0)) latest = v;
  }
  return latest;
}

// Sixteen hex digits are 64 bits of the digest. Publish builds the patch's file name and the
// feed's path for it separately, both through this function, so they agree; the feed also carries
// the full base digest.
std::string hexPrefix(const std::string& digest) { return digest.substr(0, 16); }

// The entries a channel's feed keeps besides a new release `entry`: none,
// unless the new one is a prerelease; then the channel's newest release
// that is none, which readers who take no prereleases need (in a signed
// feed only with its statement).
json keptBeside(const json& releases, bool newIsPrerelease, bool signedFeed) {
  // With 2.0.0-beta.1 and 1.9.0 in the feed, publishing 2.0.0-beta.2 keeps 1.9.0 and drops the
  // older beta; publishing 2.0.0 keeps neither. A feed written here thus lists at most two
  // releases.
  json kept = json::array();
  if (!newIsPrerelease) return kept;
  // Points into `releases`, which outlives it; the entry is copied only once the newest is known.
  const json* newest = nullptr;
  std::optional<asar::Semver> best;
  for (const json& r : releases) {
    if (!r.is_object() || !r.value("version", json()).is_string()) continue;
    // An unsigned feed's entries have no statement, so when a channel turns from unsigned to
    // signed its old stable release is not carried over.
    if (signedFeed && !r.contains("statement")) continue;
    auto v = asar::ParseSemver(r["version"].get<std::string>());
    if (!v || !v->prerelease.empty()) continue;
    if (!best || asar::CompareSemver(*v, *best) > 0) {
      best = v;
      newest = &r;
    }
  }
  if (newest) kept.push_back(*newest);
  return kept;
}

}  // namespace

// The order is the contract: refusals that need only the options and the source come before the
// folder is created, those that need the feed come under the lock, and the feed is replaced last.
// An error midway can leave release files behind, but the channel's old feed still stands.
sys::Result<Published> Publish(const key::KeySet& keys, const PublishOptions& o) {
  if (auto err = keys.Usable(key::KeyUse::kAll)) return {{}, err};
  if (!validChannel(o.channel)) {
    return {{},
            publishError("channel \"" + o.channel +
                         "\" must be 1 to 64 of A-Z a-z 0-9 . _ - (not first . or -)")};
  }
  // Checked before anything is written.
  asar::ArchiveVersion source = asar::ReadArchiveVersionAt(o.asar);
  // The version names the release folder and is compared with the feed's latest, so a source
  // without one cannot be placed at all.
  if (!source.has()) {
    return {{},
            publishError(o.asar + " has no version (" + asar::describe(source.none) +
                         "); a launch installs an update only when its version is newer")};
  }
  const bool sign = !o.unsignedFeed;
  LoadedKey rk;
  LoadedTrust trust;
  // Signing is the default. Key options beside --unsigned are an error rather than ignored, so
  // nobody takes the result for a signed feed.
  if (!sign && (!o.releaseKey.empty() || !o.keys.empty())) {
    return {
        {},
        publishError("--unsigned writes no signature: give it without --release-key and --keys")};
  }
  if (sign) {
    if (o.releaseKey.empty() || o.keys.empty()) {
      return {{},
              publishError("a signed feed needs --release-key and --keys (the release key and "
                           "release-keys.json, docs/publishing.md); --unsigned writes the "
                           "unsigned format 1 feed")};
    }
    if (auto err = checkExpiry(o.expiresInDays)) return {{}, publishError(err.message())};
    if (auto err = refuseKeyInside("publish", o.releaseKey, "--out", o.out)) return {{}, err};
    auto [t, terr] = LoadTrust("publish", o.keys);
    if (terr) return {{}, terr};
    trust = std::move(t);
    auto [k, kerr] = LoadReleaseKey("publish", o.releaseKey);
    if (kerr) return {{}, kerr};
    rk = std::move(k);
    // Needs both the loaded key and the trust file, and must pass before the key signs a statement
    // or feed.
    if (auto err = RequireCurrentKey("publish", rk, trust)) return {{}, err};
    // Before anything is written; the copy that ships is checked again.
    if (auto err = refuseKeyIn("publish", rk.needles, "--asar", o.asar)) return {{}, err};
  }

  {
    // An existing folder is no error here. Creating it this late means a run refused for its
    // options leaves no folder behind, and lockFolder below needs it.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(o.out), ec);
    if (ec) return {{}, sys::Error("mkdir " + o.out + ": " + ec.message())};
  }
  // Held until Publish returns. Two runs that both read sequence 7 would both write 8, so the read
  // below must not move above this.
  auto [lock, lerr] = lockFolder(o.out, "publish");
  if (lerr) return {{}, lerr};

  Published p;
  p.feedPath = sys::JoinPath({o.out, o.channel + ".json"});
  auto [feed, ferr] =
      readFeed("publish", p.feedPath, o.channel, o.prereleases, sign ? &trust : nullptr);
  if (ferr) return {{}, ferr};
  // The feed's own setting counts, not the option: a channel made with --prereleases keeps taking
  // them when a later run leaves the flag out. A fresh feed has just been given the option's
  // value.
  const bool takesPrereleases = feed.body["prereleases"].get<bool>();
  if (o.prereleases && !takesPrereleases) {
    return {{},
            publishError("channel " + o.channel +
                         " was made without --prereleases; a channel's choice stays as made")};
  }
  if (!source.semver->prerelease.empty() && !takesPrereleases) {
    return {{},
            publishError("version " + source.text + " is a prerelease, and channel " + o.channel +
                         " takes none (publish it to a channel made with --prereleases)")};
  }
  const json releases = feed.body["releases"];
  const bool isPrerelease = !source.semver->prerelease.empty();
  // Equal counts as not newer. With 1.4.0 as the latest, 1.4.0 and 1.3.9 are refused and 1.4.1
  // passes. Only this channel's feed is consulted, so a version already on another channel can
  // still be promoted here.
  if (auto latest = latestOf(releases);
      latest && asar::CompareSemver(*source.semver, *latest) <= 0) {
    std::string latestText;
    for (const json& r : releases) {
      auto v = asar::ParseSemver(r.value("version", std::string()));
      if (v && asar::CompareSemver(*v, *latest) == 0) latestText = r["version"].get<std::string>();
    }
    return {{},
            publishError("version " + source.text + " is not newer than " + latestText +
                         ", channel " + o.channel + "'s latest")};
  }
  // The new sequence is the old plus one: an old value of 2^53 - 2 still gives 2^53 - 1, the
  // highest allowed, and one already there is refused.
  if (sign && feed.sequence >= kMaxSequence) {
    return {{}, publishError(p.feedPath + "'s sequence can go no higher")};
  }

  // The release's files: releases/VERSION/{app.asar,asar.key,from-BASE.patch}.
  const std::string rel = "releases/" + source.text;
  const std::string releaseDir = sys::JoinPath({o.out, "releases", source.text});
  const std::string archive = sys::JoinPath({releaseDir, "app.asar"});
  const std::string manifest = sys::JoinPath({releaseDir, key::kAsarManifestName});
  const std::string statementFile = sys::JoinPath({releaseDir, key::kStatementFileName});
  // Compared below with the same value taken from the published copy, to tell a promotion from a
  // different archive under the same version.
  auto [newDigest, nerr] = key::manifestPayload(o.asar);
  if (nerr) return {{}, nerr};
  bool reuse = false;
  // The manifest, not the archive, marks a version as published.
  if (auto [mi, merr] = sys::Stat(manifest); !merr) {
    // Published before, to another channel: the same archive is reused as it
    // is (its manifest too, which a feed may name already), but only when
    // that manifest vouches for it under this run's key set: one made with
    // an older key set would be refused by every launch that has this one.
    auto [had, herr2] = key::manifestPayload(archive);
    if (herr2) return {{}, herr2};
    if (had != newDigest) {
      return {{},
              publishError(rel + " holds another archive of version " + source.text +
                           "; a published version never changes (publish a higher one)")};
    }
    if (key::CheckAnswer a = key::VerifyKavrelAsar(keys, manifest, archive); !a.yes) {
      return {{},
              publishError(rel + "/" + key::kAsarManifestName + " does not vouch for " + rel +
                           "/app.asar with this --keyset (" + a.err.message() +
                           "): it was made with another key set, or damaged, and a launch "
                           "with this key set would refuse it; a published version never "
                           "changes, so publish the release as a higher version")};
    }
    reuse = true;
  }
  // The statement a promotion re-signs: what it says must be this archive.
  std::optional<key::ReleaseStatement> before;
  // Read only for a reused release. When the file does not exist, as after an unsigned publish,
  // `before` stays empty and a new statement is built below.
  if (sign && reuse) {
    auto [bytes, tooLarge, serr] = sys::ReadSmallFile(statementFile, key::kMaxSignedDocumentSize);
    if (!serr && !tooLarge) {
      auto [st, rerr] = ReadStatement(bytes, trust.trust, rel + "/" + key::kStatementFileName);
      if (rerr) return {{}, publishError(rerr.message())};
      before = std::move(st);
    } else if (serr && !sys::IsNotExist(serr)) {
      return {{}, serr};
    }
  }
  if (reuse && sign) {
    // What ships is the copy published before.
    if (auto err = refuseKeyIn("publish", rk.needles, "--asar", archive)) return {{}, err};
  }
  if (!reuse) {
    // An unsigned run has loaded no private key, so it passes null for the needles.
    auto [v, perr] =
        Pending(keys, o.asar, releaseDir, false, nullptr, sign ? &rk.needles : nullptr);
    if (perr) return {{}, perr};
  }
  // From here on the published copy decides: its bytes are what users get.
  asar::ArchiveVersion published = asar::ReadArchiveVersionAt(archive);
  // The folder was named after the version read at the start. If the source was replaced since,
  // the copy could carry another version than its path says.
  if (!published.has() || published.text != source.text) {
    return {{}, publishError(o.asar + " changed while it was published; publish again")};
  }
  p.version = published.text;
  p.archivePath = rel + "/app.asar";

  // Only this run's patches; the statement may list earlier ones as well.
  std::vector<key::StatementPatch> made;
  if (o.from.empty()) {
    auto [d, derr] = key::manifestPayload(archive);
    if (derr) return {{}, derr};
    auto [s, serr] = sizeOf(archive);
    if (serr) return {{}, serr};
    p.sha256 = d;
    p.size = s;
  } else {
    // Patches need the whole new archive in memory, so its digest and size come from those same
    // bytes.
    auto [newBytes, rerr] = sys::ReadWholeFile(archive);
    if (rerr) return {{}, rerr};
    auto [d, derr] = digestOf(newBytes.data(), newBytes.size());
    if (derr) return {{}, derr};
    p.sha256 = d;
    p.size = newBytes.size();
    for (const std::string& from : o.from) {
      auto [oldBytes, oerr] = sys::ReadWholeFile(from);
      if (oerr) return {{}, oerr};
      auto [base, berr] = digestOf(oldBytes.data(), oldBytes.size());
      if (berr) return {{}, berr};
      // A patch from the archive to itself would serve no installation, so this is treated as a
      // mistake in the arguments.
      if (base == p.sha256) {
        return {{}, publishError("--from " + from + " is the new archive itself")};
      }
      const std::string& baseDigest = base;  // a lambda cannot capture a binding in C++17
      // Bases are compared by content, not by path: two files with the same bytes give one patch,
      // listed under the first path.
      if (std::any_of(p.patches.begin(), p.patches.end(),
                      [&](const PublishedPatch& q) { return q.baseSha256 == baseDigest; })) {
        continue;  // the same base given twice
      }
      PublishedPatch q;
      q.from = from;
      q.baseSha256 = base;
      asar::ArchiveVersion bv = asar::ArchiveVersionOfBytes(oldBytes.data(), oldBytes.size());
      // A base without a version is still usable, since patches are matched by digest; the report
      // just leaves the version out.
      if (bv.has()) q.baseVersion = bv.text;
      q.path = rel + "/from-" + hexPrefix(base) + ".patch";
      const std::string patchFile =
          sys::JoinPath({releaseDir, "from-" + hexPrefix(base) + ".patch"});
      auto [patch, mperr] =
          bsdiff::MakePatch(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
      if (mperr) return {{}, mperr};
      // The old archive is not needed past this point, so its memory goes before the patch is
      // written.
      oldBytes = sys::Bytes();
      // A patch is a function of the two archives, so one made before for
      // this release is replaced by the same bytes.
      auto [staged, serr] = stage(patchFile, patch);
      if (serr) return {{}, serr};
      // Each patch is in place before a statement or feed names it. If a later step fails, it is a
      // file that nothing refers to yet.
      if (auto cerr = commit({staged})) return {{}, cerr};
      auto [pd, pderr] = digestOf(patch.data(), patch.size());
      if (pderr) return {{}, pderr};
      q.size = patch.size();
      // Filled by position: the patch's size and digest, the base's digest, then the size of the
      // new archive.
      made.push_back({q.size, pd, q.baseSha256, p.size});
      p.patches.push_back(std::move(q));
    }
  }
  // The statement's digest and the feed's Base64 copy both come from this one read, so they
  // describe the same bytes.
  auto [man, tooLarge, merr] = sys::ReadSmallFile(manifest, key::maxManifestSize());
  if (merr) return {{}, merr};
  if (tooLarge) return {{}, publishError(manifest + " is larger than any manifest")};
  auto [manDigest, mderr] = digestOf(man.data(), man.size());
  if (mderr) return {{}, mderr};

  // The statement: this release, on every channel it is on, with every
  // patch published for it (a promotion's earlier ones stay listed).
  key::ReleaseStatement st;
  if (before) {
    // Signing again repeats the statement's claims, so its version, size and both digests must
    // match what the folder holds now.
    if (before->version != p.version || before->archiveSize != p.size ||
        before->archiveSha256 != p.sha256 || before->manifestSha256 != manDigest) {
      return {{},
              publishError(rel + "/" + key::kStatementFileName +
                           " names another archive or manifest than " + rel +
                           " holds; a published version never changes (publish a higher one)")};
    }
    st = *before;
  } else {
    st.version = p.version;
    st.archiveSize = p.size;
    st.archiveSha256 = p.sha256;
    st.manifestSha256 = manDigest;
  }
  // Promoting a release from beta to stable gives the channels beta, stable. A channel already
  // listed is not added twice.
  if (std::find(st.channels.begin(), st.channels.end(), o.channel) == st.channels.end()) {
    st.channels.push_back(o.channel);
  }
  // Merged by base digest: with A and B listed and a run that makes B and C, the result is A, B,
  // C, with B's entry replaced in its place.
  for (const key::StatementPatch& q : made) {
    auto same = [&](const key::StatementPatch& x) { return x.baseSha256 == q.baseSha256; };
    auto at = std::find_if(st.patches.begin(), st.patches.end(), same);
    if (at == st.patches.end()) {
      st.patches.push_back(q);
    } else {
      *at = q;
    }
  }
  // Counted after the merge, so patches from earlier runs use up the limit too. Nothing that names
  // the new patches has been written yet.
  if (st.patches.size() > key::kMaxPatches) {
    return {{},
            publishError(rel + " would list " + std::to_string(st.patches.size()) +
                         " patches, more than the " + std::to_string(key::kMaxPatches) +
                         " a reader takes; give fewer --from")};
  }
  if (st.channels.size() > key::kMaxChannels) {
    return {{}, publishError(rel + " is on the most channels a statement lists")};
  }

  // Each patch the feed names: the statement's, in its order.
  json patches = json::array();
  // A signed feed lists what the statement lists, so a promotion offers the earlier patches
  // without --from. An unsigned feed has no statement to draw on and names only this run's.
  std::vector<key::StatementPatch> listed = sign ? st.patches : made;
  for (const key::StatementPatch& q : listed) {
    patches.push_back({{"path", rel + "/from-" + hexPrefix(q.baseSha256) + ".patch"},
                       {"size", q.size},
                       {"sha256", q.sha256},
                       {"baseSha256", q.baseSha256}});
  }
  json entry = {
      {"version", p.version},
      {"archive", {{"path", p.archivePath}, {"size", p.size}, {"sha256", p.sha256}}},
      {"manifest",
       {{"path", rel + "/" + key::kAsarManifestName}, {"base64", key::encodeBase64(man)}}}};

  std::string text;
  std::vector<Staged> last;  // the statement and the trust file, before the feed
  if (sign) {
    auto [env, eerr] =
        key::SignEnvelope(rk.key, key::kReleasePayloadType, key::StatementPayload(st));
    if (eerr) return {{}, eerr};
    const sys::Bytes envBytes(env.begin(), env.end());
    // Added only when signing, and its presence is what keptBeside looks for when a later
    // prerelease is published.
    entry["statement"] = {{"path", rel + "/" + key::kStatementFileName},
                          {"base64", key::encodeBase64(envBytes)}};
    entry["patches"] = patches;
    auto [expires, xerr] = ExpiresIn(o.expiresInDays);
    if (xerr) return {{}, xerr};
    // An unsigned publish does not set the sequence, and DescribePublished prints the signed feed
    // line only when it is above 0.
    p.sequence = feed.sequence + 1;
    p.expires = expires;
    // Only the newest release (and the newest one that is no prerelease,
    // beside a prerelease): a reader needs nothing else, and the feed stays
    // the same size however long the history.
    nlohmann::ordered_json payload;
    payload["kavrelFeed"] = kSignedFeedFormat;
    payload["channel"] = o.channel;
    payload["prereleases"] = takesPrereleases;
    payload["sequence"] = p.sequence;
    payload["expires"] = p.expires;
    payload["keys"] = {{"path", key::kTrustFileName}, {"base64", key::encodeBase64(trust.bytes)}};
    // json and ordered_json are different types, so entries cross over as text. The new release
    // comes first, which Refresh relies on when it reports the version.
    payload["releases"] =
        nlohmann::ordered_json::array({nlohmann::ordered_json::parse(entry.dump())});
    for (const json& r : keptBeside(releases, isPrerelease, true)) {
      payload["releases"].push_back(nlohmann::ordered_json::parse(r.dump()));
    }
    auto [t, terr] = signedFeedText(rk, payload);
    if (terr) return {{}, terr};
    text = std::move(t);
    if (auto err = checkFeedSize(p.feedPath, text.size())) return {{}, err};
    auto [s1, e1] = stage(statementFile, envBytes);
    if (e1) return {{}, e1};
    auto [s2, e2] = stage(sys::JoinPath({o.out, key::kTrustFileName}), trust.bytes);
    if (e2) {
      // The statement is staged by now and would be left over if the trust file cannot be staged.
      discard({s1});
      return {{}, e2};
    }
    last = {s1, s2};
  } else {
    entry["patches"] = patches;
    // Starting from the old body keeps members this code does not know. A fresh body has no
    // "kavrelFeed" yet, so it is set here.
    json body = feed.body;
    body["kavrelFeed"] = kUnsignedFeedFormat;
    body["channel"] = o.channel;
    json kept = keptBeside(releases, isPrerelease, false);
    // The new release goes first, as in the signed form.
    kept.insert(kept.begin(), entry);
    body["releases"] = std::move(kept);
    text = body.dump(2) + "\n";
    if (auto err = checkFeedSize(p.feedPath, text.size())) return {{}, err};
  }
  // In an unsigned run the list is empty. The statement and trust file go in and the release
  // folder is synced before the feed is even staged, so a run that stops between leaves the old
  // feed in force.
  if (auto err = commit(last)) return {{}, err};
  if (auto err = sys::SyncFolder(releaseDir)) return {{}, err};
  auto [staged, serr] = stage(p.feedPath, sys::Bytes(text.begin(), text.end()));
  if (serr) return {{}, serr};
  if (auto cerr = commit({staged})) return {{}, cerr};
  if (auto err = sys::SyncFolder(o.out)) return {{}, err};
  return {std::move(p), {}};
}

// Renews the expiry without publishing anything: releases stay as they were, and the sequence
// rises by one so the new feed can be told from the old.
sys::Result<Published> Refresh(const RefreshOptions& o) {
  auto fail = [](const std::string& m) {
    return sys::Result<Published>{{}, sys::Error("refresh: " + m)};
  };
  if (!validChannel(o.channel)) return fail("channel \"" + o.channel + "\" is not a channel name");
  if (auto err = checkExpiry(o.expiresInDays)) return fail(err.message());
  if (auto err = refuseKeyInside("refresh", o.releaseKey, "--out", o.out)) return {{}, err};
  // Without --keys the folder's own trust file is used, so a plain refresh needs only the release
  // key.
  const std::string trustPath =
      o.keys.empty() ? sys::JoinPath({o.out, key::kTrustFileName}) : o.keys;
  auto [trust, terr] = LoadTrust("refresh", trustPath);
  if (terr) return {{}, terr};
  auto [rk, kerr] = LoadReleaseKey("refresh", o.releaseKey);
  if (kerr) return {{}, kerr};
  if (auto err = RequireCurrentKey("refresh", rk, trust)) return {{}, err};
  auto [lock, lerr] = lockFolder(o.out, "refresh");
  if (lerr) return {{}, lerr};

  Published p;
  p.feedPath = sys::JoinPath({o.out, o.channel + ".json"});
  // readFeed answers a missing file with a fresh, empty feed, which is right for Publish only.
  // Here a mistyped channel must fail.
  auto [info, serr] = sys::Stat(p.feedPath);
  if (serr) return {{}, serr};
  // The `false` has no effect, as it is used only for a fresh feed.
  auto [feed, ferr] = readFeed("refresh", p.feedPath, o.channel, false, &trust);
  if (ferr) return {{}, ferr};
  if (feed.format != kSignedFeedFormat) {
    return fail(p.feedPath +
                " is unsigned (feed format 1): publish a release signed to start "
                "signing the channel");
  }
  if (feed.sequence >= kMaxSequence) {
    return fail(p.feedPath + "'s sequence can go no higher");
  }
  // The same payload, members as they were, with the new sequence, expiry
  // and trust file.
  nlohmann::ordered_json payload = nlohmann::ordered_json::parse(feed.body.dump());
  auto [expires, xerr] = ExpiresIn(o.expiresInDays);
  if (xerr) return {{}, xerr};
  p.sequence = feed.sequence + 1;
  p.expires = expires;
  payload["sequence"] = p.sequence;
  payload["expires"] = p.expires;
  payload["keys"] = {{"path", key::kTrustFileName}, {"base64", key::encodeBase64(trust.bytes)}};
  // Only for the report. A feed without releases can still be refreshed, and its version then
  // stays empty.
  if (!payload["releases"].empty() && payload["releases"][0].is_object()) {
    p.version = payload["releases"][0].value("version", std::string());
  }
  auto [text, sterr] = signedFeedText(rk, payload);
  if (sterr) return {{}, sterr};
  if (auto err = checkFeedSize(p.feedPath, text.size())) return {{}, err};
  std::vector<Staged> files;
  // Written only when --keys named a file; otherwise the bytes were loaded from that very place.
  // It precedes the feed in the list handed to commit.
  if (!o.keys.empty()) {
    auto [s, e] = stage(sys::JoinPath({o.out, key::kTrustFileName}), trust.bytes);
    if (e) return {{}, e};
    files.push_back(s);
  }
  auto [staged, e] = stage(p.feedPath, sys::Bytes(text.begin(), text.end()));
  if (e) {
    // Drops the staged trust file, if there is one, so a failed run does not leave it waiting.
    discard(files);
    return {{}, e};
  }
  files.push_back(staged);
  if (auto err = commit(files)) return {{}, err};
  if (auto err = sys::SyncFolder(o.out)) return {{}, err};
  return {std::move(p), {}};
}

// Lists the patches made by this run, not the earlier ones that a promoted release's statement may
// also carry.
std::string DescribePublished(const Published& p, const std::string& channel) {
  auto share = [&](std::uint64_t n) {
    // A patch of 125 bytes for an archive of 1000 prints as 12.5%. A size of 0 prints 0.0% rather
    // than dividing by zero.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%",
                  p.size == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(p.size));
    return std::string(buf);
  };
  std::string out = "kavrel-seal: publish: version " + p.version + " to channel " + channel + " (" +
                    channel + ".json)\n";
  out += "  archive " + p.archivePath + ": " + std::to_string(p.size) + " bytes, sha256 " +
         p.sha256 + "\n";
  for (const PublishedPatch& q : p.patches) {
    out += "  patch " + q.path + " from " + q.from +
           (q.baseVersion.empty() ? "" : " (version " + q.baseVersion + ")") + ": " +
           std::to_string(q.size) + " bytes, " + share(q.size) + " of the archive\n";
  }
  if (p.sequence > 0) {
    out += "  feed " + channel + ".json: signed, sequence " + std::to_string(p.sequence) +
           ", expires " + p.expires + "\n";
  }
  return out;
}

// The version is left out when the feed listed no release to take it from.
std::string DescribeRefreshed(const Published& p, const std::string& channel) {
  return "kavrel-seal: refresh: " + channel + ".json" +
         (p.version.empty() ? "" : " (version " + p.version + ")") + ": signed, sequence " +
         std::to_string(p.sequence) + ", expires " + p.expires + "\n";
}

}  // namespace seal
