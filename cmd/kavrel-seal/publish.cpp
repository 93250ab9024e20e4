#include "publish.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "asar/archive_version.h"
#include "bsdiff/bsdiff.h"
#include "key/base64.h"
#include "key/checks.h"
#include "seal_tool.h"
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

// A channel names a file in the feed folder and a part of a URL: plain
// ASCII, no separators, no leading dot.
bool validChannel(const std::string& c) {
  if (c.empty() || c.size() > 64 || c[0] == '.' || c[0] == '-') return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '_' || ch == '-';
  });
}

sys::Result<std::string> digestOf(const std::uint8_t* data, std::size_t n) {
  key::Sha256 sha;
  if (auto err = sha.Update(data, n)) return {{}, err};
  return sha.HexDigest();
}

sys::Result<std::uint64_t> sizeOf(const std::string& path) {
  auto [f, err] = sys::File::OpenRegular(path);
  if (err) return {{}, err};
  return f.Size();
}

// The channel's feed as it is now, or a fresh one. Only a feed of this
// format is extended: anything else is refused, never overwritten.
sys::Result<json> readFeed(const std::string& path, const std::string& channel, bool prereleases) {
  auto [info, serr] = sys::Stat(path);
  if (serr) {
    if (!sys::IsNotExist(serr)) return {{}, serr};
    return {json{{"kavrelFeed", kFeedFormat},
                 {"channel", channel},
                 {"prereleases", prereleases},
                 {"releases", json::array()}},
            {}};
  }
  auto [bytes, tooLarge, err] = sys::ReadSmallFile(path, kMaxOldFeedSize);
  if (err) return {{}, err};
  if (tooLarge) return {{}, publishError(path + " is larger than any feed this tool writes")};
  json feed = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (feed.is_discarded() || !feed.is_object() || !feed.contains("kavrelFeed") ||
      !feed["kavrelFeed"].is_number_integer()) {
    return {{}, publishError(path + " is not a feed this tool wrote; it is left as it is")};
  }
  if (feed["kavrelFeed"].get<std::int64_t>() != kFeedFormat) {
    return {{},
            publishError(path + " has feed format " + feed["kavrelFeed"].dump() +
                         "; this tool writes format " + std::to_string(kFeedFormat))};
  }
  if (!feed.value("releases", json()).is_array() ||
      !feed.value("prereleases", json()).is_boolean()) {
    return {{}, publishError(path + " is not a feed this tool wrote; it is left as it is")};
  }
  return {std::move(feed), {}};
}

// The highest version in the feed's releases.
std::optional<asar::Semver> latestOf(const json& feed) {
  std::optional<asar::Semver> latest;
  for (const json& r : feed["releases"]) {
    if (!r.is_object() || !r.value("version", json()).is_string()) continue;
    auto v = asar::ParseSemver(r["version"].get<std::string>());
    if (v && (!latest || asar::CompareSemver(*v, *latest) > 0)) latest = v;
  }
  return latest;
}

std::string hexPrefix(const std::string& digest) { return digest.substr(0, 16); }

}  // namespace

sys::Result<Published> Publish(const key::KeySet& keys, const PublishOptions& o) {
  if (auto err = keys.Usable(key::KeyUse::kAll)) return {{}, err};
  if (!validChannel(o.channel)) {
    return {{},
            publishError("channel \"" + o.channel +
                         "\" must be 1 to 64 of A-Z a-z 0-9 . _ - (not first . or -)")};
  }
  // Checked before anything is written.
  asar::ArchiveVersion source = asar::ReadArchiveVersionAt(o.asar);
  if (!source.has()) {
    return {{},
            publishError(o.asar + " has no version (" + asar::describe(source.none) +
                         "); a launch installs an update only when its version is newer")};
  }

  {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(o.out), ec);
    if (ec) return {{}, sys::Error("mkdir " + o.out + ": " + ec.message())};
  }
  // One publish at a time into a folder: each rewrites a feed it has read.
  auto [lock, lerr] = sys::FileLock::Open(sys::JoinPath({o.out, ".publish.lock"}));
  if (lerr) return {{}, lerr};
  auto [held, herr] = lock.TryLockExclusive();
  if (herr) return {{}, herr};
  if (!held) return {{}, publishError("another publish is writing into " + o.out + "; try again")};

  Published p;
  p.feedPath = sys::JoinPath({o.out, o.channel + ".json"});
  auto [feed, ferr] = readFeed(p.feedPath, o.channel, o.prereleases);
  if (ferr) return {{}, ferr};
  const bool takesPrereleases = feed["prereleases"].get<bool>();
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
  if (auto latest = latestOf(feed); latest && asar::CompareSemver(*source.semver, *latest) <= 0) {
    std::string latestText;
    for (const json& r : feed["releases"]) {
      auto v = asar::ParseSemver(r.value("version", std::string()));
      if (v && asar::CompareSemver(*v, *latest) == 0) latestText = r["version"].get<std::string>();
    }
    return {{},
            publishError("version " + source.text + " is not newer than " + latestText +
                         ", channel " + o.channel + "'s latest")};
  }

  // The release's files: releases/VERSION/{app.asar,asar.key,from-BASE.patch}.
  const std::string rel = "releases/" + source.text;
  const std::string releaseDir = sys::JoinPath({o.out, "releases", source.text});
  const std::string archive = sys::JoinPath({releaseDir, "app.asar"});
  const std::string manifest = sys::JoinPath({releaseDir, key::kAsarManifestName});
  auto [newDigest, nerr] = key::manifestPayload(o.asar);
  if (nerr) return {{}, nerr};
  bool reuse = false;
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
  if (!reuse) {
    auto [v, perr] = Pending(keys, o.asar, releaseDir);
    if (perr) return {{}, perr};
  }
  // From here on the published copy decides: its bytes are what users get.
  asar::ArchiveVersion published = asar::ReadArchiveVersionAt(archive);
  if (!published.has() || published.text != source.text) {
    return {{}, publishError(o.asar + " changed while it was published; publish again")};
  }
  p.version = published.text;
  p.archivePath = rel + "/app.asar";

  json patches = json::array();
  if (o.from.empty()) {
    auto [d, derr] = key::manifestPayload(archive);
    if (derr) return {{}, derr};
    auto [s, serr] = sizeOf(archive);
    if (serr) return {{}, serr};
    p.sha256 = d;
    p.size = s;
  } else {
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
      if (base == p.sha256) {
        return {{}, publishError("--from " + from + " is the new archive itself")};
      }
      const std::string& baseDigest = base;  // a lambda cannot capture a binding in C++17
      if (std::any_of(p.patches.begin(), p.patches.end(),
                      [&](const PublishedPatch& q) { return q.baseSha256 == baseDigest; })) {
        continue;  // the same base given twice
      }
      PublishedPatch q;
      q.from = from;
      q.baseSha256 = base;
      asar::ArchiveVersion bv = asar::ArchiveVersionOfBytes(oldBytes.data(), oldBytes.size());
      if (bv.has()) q.baseVersion = bv.text;
      q.path = rel + "/from-" + hexPrefix(base) + ".patch";
      const std::string patchFile =
          sys::JoinPath({releaseDir, "from-" + hexPrefix(base) + ".patch"});
      auto [patch, mperr] =
          bsdiff::MakePatch(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
      if (mperr) return {{}, mperr};
      oldBytes = sys::Bytes();
      // A patch is a function of the two archives, so one made before for
      // this release is replaced by the same bytes.
      auto [staged, serr] = stage(patchFile, patch);
      if (serr) return {{}, serr};
      if (auto cerr = commit({staged})) return {{}, cerr};
      auto [pd, pderr] = digestOf(patch.data(), patch.size());
      if (pderr) return {{}, pderr};
      q.size = patch.size();
      patches.push_back(
          {{"path", q.path}, {"size", q.size}, {"sha256", pd}, {"baseSha256", q.baseSha256}});
      p.patches.push_back(std::move(q));
    }
  }
  auto [man, tooLarge, merr] = sys::ReadSmallFile(manifest, key::maxManifestSize());
  if (merr) return {{}, merr};
  if (tooLarge) return {{}, publishError(manifest + " is larger than any manifest")};
  if (auto err = sys::SyncFolder(releaseDir)) return {{}, err};

  json entry = {
      {"version", p.version},
      {"archive", {{"path", p.archivePath}, {"size", p.size}, {"sha256", p.sha256}}},
      {"manifest",
       {{"path", rel + "/" + key::kAsarManifestName}, {"base64", key::encodeBase64(man)}}},
      {"patches", patches}};
  // Only the newest release: a reader needs nothing else, and the feed
  // stays the same size however long the history.
  feed["releases"] = json::array({entry});
  feed["channel"] = o.channel;
  std::string text = feed.dump(2) + "\n";
  if (text.size() > kMaxFeedSize) {
    return {{},
            publishError(p.feedPath + " would be " + std::to_string(text.size()) +
                         " bytes, more than the " + std::to_string(kMaxFeedSize) +
                         " a reader takes; give fewer --from")};
  }
  auto [staged, serr] = stage(p.feedPath, sys::Bytes(text.begin(), text.end()));
  if (serr) return {{}, serr};
  if (auto cerr = commit({staged})) return {{}, cerr};
  if (auto err = sys::SyncFolder(o.out)) return {{}, err};
  return {std::move(p), {}};
}

std::string DescribePublished(const Published& p, const std::string& channel) {
  auto share = [&](std::uint64_t n) {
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
  return out;
}

}  // namespace seal
