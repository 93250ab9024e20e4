/*
 * Turns an unpacked app folder into a pending folder of copied files and one signed statement
 * naming them. Arguments, keys and the full list of paths are checked before the output folder is
 * touched. Then the listed files are copied one at a time, and the size and digest that copyHashed
 * returns go into the statement, which is signed and renamed in after the last copy.
 */
#include "whole.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "asar/archive_version.h"
#include "asar/semver.h"
#include "key/checks.h"
#include "key/envelope.h"
#include "key/statement.h"
#include "signing.h"
#include "staging.h"
#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/path.h"

namespace seal {
namespace {

namespace fs = std::filesystem;

// Streams `from` into a file staged beside `to`, renamed in once whole;
// the size and SHA-256 of the bytes copied.
struct Copied {
  std::uint64_t size = 0;
  std::string sha256;
};
// The digest is taken from the same buffer that is written, so it describes the copy even if the
// source changes meanwhile. An empty source ends the loop at once and yields size 0 with the
// digest of no bytes.
sys::Result<Copied> copyHashed(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::u8path(to).parent_path(), ec);
  if (ec) return {{}, sys::Error("mkdir " + to + ": " + ec.message())};
  auto [src, err] = sys::File::OpenRegular(from);
  if (err) return {{}, err};
  sys::RemoveStaleStaging(to);
  auto [staged, sErr] = sys::Replacement::Begin(to);
  if (sErr) return {{}, sErr};
  key::Sha256 sha;
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    auto [n, rerr] = src.Read(buf.data(), buf.size());
    if (rerr) return {{}, rerr};
    if (n == 0) break;
    total += n;
    if (sys::Error e = sha.Update(buf.data(), n)) return {{}, e};
    if (sys::Error e = staged.file().WriteAll(buf.data(), n)) return {{}, e};
  }
  auto [digest, dErr] = sha.HexDigest();
  if (dErr) return {{}, dErr};
  if (sys::Error e = staged.Commit()) return {{}, e};
  // An executable stays one.
  const fs::perms mode = fs::status(fs::u8path(from), ec).permissions();
  // A failed status gives no usable permissions, so they are applied only when it succeeded.
  if (!ec) fs::permissions(fs::u8path(to), mode, ec);
  return {{total, digest}, {}};
}

}  // namespace

sys::Result<WholeMade> Whole(const WholeOptions& o) {
  const auto fail = [](const std::string& m) {
    return sys::Result<WholeMade>{{}, sys::Error("whole: " + m)};
  };
  if (auto err = refuseKeyInside("whole", o.releaseKey, "--app", o.app)) return {{}, err};
  if (auto err = refuseKeyInside("whole", o.releaseKey, "--out", o.out)) return {{}, err};
  // The pending folder is written from the app: neither may hold the other.
  {
    std::error_code e1, e2;
    // weakly_canonical resolves links in the part of a path that exists, so an output folder not
    // made yet can be compared too.
    const fs::path a = fs::weakly_canonical(fs::u8path(o.app), e1);
    const fs::path n = fs::weakly_canonical(fs::u8path(o.out), e2);
    // Compares whole path components: dir holds x when all of dir matches the start of x. /r/app
    // holds /r/app/next but not /r/app-next, and equal paths hold each other, so they are refused
    // as well.
    const auto inside = [](const fs::path& x, const fs::path& dir) {
      auto [d, xi] = std::mismatch(dir.begin(), dir.end(), x.begin(), x.end());
      return d == dir.end();
    };
    if (e1 || e2 || inside(n, a) || inside(a, n)) {
      return fail("--out " + o.out + " and --app " + o.app + " must be apart");
    }
  }
  auto [trust, tErr] = LoadTrust("whole", o.trustFile);
  if (tErr) return {{}, tErr};
  auto [rk, kErr] = LoadReleaseKey("whole", o.releaseKey);
  if (kErr) return {{}, kErr};
  if (auto err = RequireCurrentKey("whole", rk, trust)) return {{}, err};
  if (!o.floor.empty() && !asar::ParseSemver(o.floor)) {
    return fail("--floor " + o.floor + " is not a semantic version");
  }

  const asar::ArchiveVersion version =
      asar::ReadArchiveVersionAt(sys::JoinPath({o.app, "resources", "app.asar"}));
  if (!version.has()) {
    return fail("--app " + o.app + ": resources/app.asar has no version (" +
                asar::describe(version.none) + ")");
  }
  for (const char* m : {"keys/asar.key", "keys/bin.key"}) {
    if (sys::Stat(sys::JoinPath({o.app, m})).err) {
      return fail("--app " + o.app + " has no " + m +
                  ": make the manifests with kavrel-seal release --out APP/keys first");
    }
  }

  // The paths first, so nothing is written for an app that cannot ship.
  std::vector<std::string> rels;
  std::error_code ec;
  const fs::path base = fs::u8path(o.app);
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(base).generic_u8string();
    // Links are tested first because is_directory and is_regular_file follow them and would report
    // the target's type.
    if (it->is_symlink(ec)) return fail(rel + " is a symbolic link; a release holds files only");
    if (it->is_directory(ec)) continue;
    if (!it->is_regular_file(ec)) return fail(rel + " is not a regular file");
    if (rel == "keys/release-keys.json") continue;  // moves along the trust rules only
    if (!key::IsWholePath(rel)) {
      return fail(rel + " cannot be part of a whole release (the client, its key set, the " +
                  "install lock or a name Windows cannot hold)");
    }
    rels.push_back(rel);
  }
  // A walk that fails ends the loop just as a finished one does. Without this check a partial list
  // would be copied and signed as the whole release.
  if (ec) return fail("--app " + o.app + ": " + ec.message());
  if (rels.size() > key::kMaxWholeFiles) return fail("more than 4096 files");

  // The statement's removal first and its writing last: no instant holds a
  // statement beside files it does not name.
  const std::string statementPath = sys::JoinPath({o.out, key::kStatementFileName});
  sys::RemoveFile(statementPath);
  // What an earlier run shipped goes: a stale file would be taken for this
  // release's and refused.
  fs::remove_all(fs::u8path(sys::JoinPath({o.out, "files"})), ec);
  // An absent folder is no error to remove_all, so a first run passes.
  if (ec) return fail("--out " + o.out + ": " + ec.message());
  WholeMade made;
  key::WholeStatement st;
  st.version = version.text;
  st.channels = o.channels.empty() ? std::vector<std::string>{"latest"} : o.channels;
  st.floor = o.floor;
  for (const std::string& rel : rels) {
    const std::string from = sys::JoinPath({o.app, rel});
    if (auto err = refuseKeyIn("whole", rk.needles, "--app", from)) return {{}, err};
    const std::string to = sys::JoinPath({o.out, "files", rel});
    auto [copied, cErr] = copyHashed(from, to);
    if (cErr) return {{}, cErr};
    // Listed before the comparison below, so a file left out of the folder is still named in the
    // statement. With ten files of which seven are unchanged, ten are listed, kept is 7 and
    // shipped is 3.
    st.files.push_back({rel, copied.size, copied.sha256});
    if (!o.from.empty()) {
      auto [old, oldErr] = key::manifestPayload(sys::JoinPath({o.from, rel}));
      // An old file that cannot be read, such as one new in this release, counts as different and
      // is shipped.
      if (!oldErr && old == copied.sha256) {
        // The copy is made first and then taken away, since its digest is known only once the file
        // has been read through.
        if (sys::Error err = sys::RemoveFile(to)) return {{}, err};
        ++made.kept;
        continue;
      }
    }
    ++made.shipped;
  }
  auto [text, sigErr] =
      key::SignEnvelope(rk.key, key::kReleasePayloadType, key::WholeStatementPayload(st));
  if (sigErr) return {{}, sigErr};
  auto [staged, stErr] = stage(statementPath, sys::Bytes(text.begin(), text.end()));
  if (stErr) return {{}, stErr};
  if (auto err = commit({staged})) return {{}, err};
  made.version = version.text;
  return {made, {}};
}

}  // namespace seal
