// kavrel-seal publish: puts a release into a feed folder that any static
// host can serve, and adds it to a channel's feed (feed.md beside this file
// gives the format). Readers of the folder (a download in progress, a copy
// to a host) see the old feed whole or the new one whole, and a feed never
// names a file that is not there yet: every file is staged and renamed, the
// release's files first, the feed last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "key/keyset.h"
#include "sys/error.h"

namespace seal {

// The feed formats this tool writes ("kavrelFeed"): signed, and the
// unsigned one of --unsigned.
inline constexpr int kSignedFeedFormat = 2;
inline constexpr int kUnsignedFeedFormat = 1;
// How long a signed feed stays valid unless told (--expires-in); `refresh`
// renews it.
inline constexpr int kDefaultExpiresInDays = 14;
inline constexpr int kMaxExpiresInDays = 366;
// The largest feed: this tool never writes a larger one and the readers
// (the launch, the Node module) refuse one unread. A feed holds only its
// channel's newest release, so its size does not grow with the history.
inline constexpr std::size_t kMaxFeedSize = 4u << 20;
// Older versions of this tool kept every release in the feed and wrote up
// to 16 MiB; such a feed is still read, once, to carry its channel on.
inline constexpr std::size_t kMaxOldFeedSize = 16u << 20;

struct PublishOptions {
  std::string asar;               // the new release's app.asar
  std::vector<std::string> from;  // archives users have, one patch from each
  std::string channel;            // the feed is OUT/CHANNEL.json
  std::string out;                // the feed folder, made when missing
  bool prereleases = false;       // asked for a channel that takes prereleases
  std::string releaseKey;         // the private release key (PEM) that signs
  std::string keys;               // its trust file, release-keys.json
  int expiresInDays = kDefaultExpiresInDays;
  bool unsignedFeed = false;  // format 1, no statement: asked for with --unsigned
};

struct PublishedPatch {
  std::string from, path, baseSha256, baseVersion;
  std::uint64_t size = 0;
};

struct Published {
  std::string version, archivePath, sha256, feedPath;
  std::uint64_t size = 0;
  std::vector<PublishedPatch> patches;
  std::uint64_t sequence = 0;  // of the signed feed; 0 for an unsigned one
  std::string expires;
};

// Publishes `o.asar` to the channel: the release's files, its statement
// releases/VERSION/release.json (a version published to another channel
// before is re-signed with this channel added), the trust file at
// OUT/release-keys.json, and the channel's feed signed (format 2, its
// sequence one above the last). With `o.unsignedFeed`, format 1 and no
// statement. Refuses, writing nothing: an archive without a version, one
// not newer than the channel's latest, a prerelease for a channel that does
// not take them, a channel name that is not a plain file name, a feed this
// tool cannot read (a signed one whose signature is by no key of the trust
// file included), a publish already running into the folder, an unsigned
// publish over a signed feed, and anything that would ship the private key
// (a --release-key inside the folder, an archive that holds it, a private
// key given as the trust file). A version published before (to another channel) is
// reused when its archive is the same and its manifest vouches for it under
// `keys`, refused otherwise. The feed names only this release; the older
// ones stay in releases/.
sys::Result<Published> Publish(const key::KeySet& keys, const PublishOptions& o);

struct RefreshOptions {
  std::string releaseKey, out, channel;
  std::string keys;  // the trust file; FEEDDIR/release-keys.json when empty
  int expiresInDays = kDefaultExpiresInDays;
};

// Re-signs the channel's signed feed with sequence + 1 and a new expiry,
// and nothing else changed (TUF's timestamp role), after checking that
// the feed there is signed by a key of the trust file. Under the publish
// lock, staged and renamed.
sys::Result<Published> Refresh(const RefreshOptions& o);

// The lines `publish` and `refresh` print.
std::string DescribePublished(const Published& p, const std::string& channel);
std::string DescribeRefreshed(const Published& p, const std::string& channel);

}  // namespace seal
