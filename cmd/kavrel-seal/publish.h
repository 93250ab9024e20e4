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

// The feed format this tool writes ("kavrelFeed").
inline constexpr int kFeedFormat = 1;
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
};

struct PublishedPatch {
  std::string from, path, baseSha256, baseVersion;
  std::uint64_t size = 0;
};

struct Published {
  std::string version, archivePath, sha256, feedPath;
  std::uint64_t size = 0;
  std::vector<PublishedPatch> patches;
};

// Publishes `o.asar` to the channel. Refuses, writing nothing: an archive
// without a version, one not newer than the channel's latest, a prerelease
// for a channel that does not take them, a channel name that is not a plain
// file name, a feed this tool cannot read, and a publish already running
// into the folder. A version published before (to another channel) is
// reused when its archive is the same and its manifest vouches for it under
// `keys`, refused otherwise. The feed names only this release; the older
// ones stay in releases/.
sys::Result<Published> Publish(const key::KeySet& keys, const PublishOptions& o);

// The lines `publish` prints.
std::string DescribePublished(const Published& p, const std::string& channel);

}  // namespace seal
