#include "whole_release.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "asar/archive_version.h"
#include "asar/semver.h"
#include "key/checks.h"
#include "key/envelope.h"
#include "key/release_key.h"
#include "key/statement.h"
#include "key/trust.h"
#include "sys/file.h"
#include "sys/file_info.h"
#include "sys/path.h"
#include "sys/system_error.h"

namespace client {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStateSize = 1024 * 1024;

struct Layout {
  std::string root, state, next, prev, trash, journal, statement, nextStatement, prevStatement,
      stateFile, refused, report, trust;
  explicit Layout(const WholePaths& p)
      : root(p.root),
        state(sys::JoinPath({p.root, kWholeStateDir})),
        next(sys::JoinPath({state, "next"})),
        prev(sys::JoinPath({state, "prev"})),
        trash(sys::JoinPath({state, "trash"})),
        journal(sys::JoinPath({state, "journal.json"})),
        statement(sys::JoinPath({state, "release.json"})),
        nextStatement(sys::JoinPath({state, "next.json"})),
        prevStatement(sys::JoinPath({state, "prev.json"})),
        stateFile(sys::JoinPath({state, "state.json"})),
        refused(sys::JoinPath({state, "refused.json"})),
        report(sys::JoinPath({state, kRollbackReportName})),
        trust(sys::JoinPath({p.keyDir, key::kTrustFileName})) {}
  std::string in(const std::string& dir, const std::string& rel) const {
    return sys::JoinPath({dir, rel});
  }
};

bool exists(const std::string& path) { return !sys::Stat(path).err; }

sys::Error makeParents(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::u8path(path).parent_path(), ec);
  if (ec) return sys::Error("mkdir " + path + ": " + ec.message());
  return {};
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(fs::u8path(dir), ec);
}

// A JSON document of the state folder, or null when missing or unreadable.
nlohmann::json readJson(const std::string& path) {
  sys::SmallFile f = sys::ReadSmallFile(path, kMaxStateSize);
  if (f.err || f.tooLarge) return nullptr;
  nlohmann::json j = nlohmann::json::parse(f.bytes.begin(), f.bytes.end(), nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

sys::Error writeBytes(const std::string& path, const std::string& text) {
  sys::RemoveStaleStaging(path);
  auto [staged, err] = sys::Replacement::Begin(path);
  if (err) return err;
  if (sys::Error werr = staged.file().WriteAll(text.data(), text.size())) return werr;
  return staged.Commit();
}
sys::Error writeJson(const std::string& path, const nlohmann::json& j) {
  return writeBytes(path, j.dump());
}

// Members of the state folder's documents, read without throwing: a wrong
// type counts as missing.
std::string str(const nlohmann::json& j, const char* name) {
  auto it = j.is_object() ? j.find(name) : j.end();
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int num(const nlohmann::json& j, const char* name) {
  auto it = j.is_object() ? j.find(name) : j.end();
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}
bool flag(const nlohmann::json& j, const char* name) {
  auto it = j.is_object() ? j.find(name) : j.end();
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> stringList(const nlohmann::json& j, const char* name) {
  std::vector<std::string> out;
  auto it = j.find(name);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string() && key::IsWholePath(e.get<std::string>()))
      out.push_back(e.get<std::string>());
  }
  return out;
}

// The statement of the installed whole release, when there is one.
std::optional<key::WholeStatement> installedStatement(const Layout& l) {
  sys::SmallFile f = sys::ReadSmallFile(l.statement, key::kMaxSignedDocumentSize);
  if (f.err || f.tooLarge) return std::nullopt;
  auto [env, err] = key::ParseEnvelope(f.bytes);
  if (err) return std::nullopt;
  auto [st, stErr] = key::ParseWholeStatement(env.payload);
  if (stErr) return std::nullopt;
  return st;
}

// The installed archive's version (an update of the archive alone may have
// followed the whole release), else the installed statement's.
std::string installedVersion(const Layout& l, const WholePaths& p) {
  const asar::ArchiveVersion v = asar::ReadArchiveVersionAt(p.archive);
  if (v.has()) return v.text;
  if (auto st = installedStatement(l)) return st->version;
  return v.text;
}

bool confirmed(const Layout& l, const nlohmann::json& state) {
  if (!state.is_object()) return true;  // no whole release: the installer's
  const std::string sha = str(state, "statement");
  const bool hex = sha.size() == 64 && std::all_of(sha.begin(), sha.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return true;
  return exists(sys::JoinPath({l.state, kConfirmedPrefix + sha}));
}

// Hashes `from` into `to` (made new), size checked on the open file first.
bool copyChecked(const std::string& from, const std::string& to, const key::WholeFile& f) {
  auto [src, err] = sys::File::OpenRegular(from);
  if (err) return false;
  auto [size, sizeErr] = src.Size();
  if (sizeErr || size != f.size) return false;
  if (makeParents(to)) return false;
  auto [out, outErr] = sys::File::CreateTruncate(to, sys::File::Access::kOwnerOnly);
  if (outErr) return false;
  key::Sha256 sha;
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    auto [n, rerr] = src.Read(buf.data(), buf.size());
    if (rerr) return false;
    if (n == 0) break;
    total += n;
    if (total > f.size || sha.Update(buf.data(), n) || out.WriteAll(buf.data(), n)) return false;
  }
  auto [digest, dErr] = sha.HexDigest();
  if (dErr || total != f.size || digest != f.sha256) return false;
  if (out.Sync() || out.Close()) return false;
  // Owner-only while written; then the pending file's permissions, at most
  // rwxr-xr-x (an executable stays one).
  std::error_code ec;
  const fs::perms mode = fs::status(fs::u8path(from), ec).permissions() &
                         (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  if (!ec)
    fs::permissions(fs::u8path(to), mode | fs::perms::owner_read | fs::perms::owner_write, ec);
  return true;
}

// Every file under `dir`, relative, '/'-separated.
std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path base = fs::u8path(dir);
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec))
      out.push_back(it->path().lexically_relative(base).generic_u8string());
  }
  return out;
}

// Step 3 of the switch and its undo, decided from what is on disk.
WholeOutcome finishJournal(const Layout& l, const StepHook& hook, int& step) {
  nlohmann::json j = readJson(l.journal);
  const auto tick = [&] {
    if (hook) hook(++step);
  };
  const std::string kind = str(j, "kind");
  if (kind != "forward" && kind != "rollback") {
    // A journal that cannot be read is not finished blindly.
    return {false, false, sys::Error("whole release: unreadable journal " + l.journal)};
  }
  const bool forward = kind == "forward";
  const std::string& source = forward ? l.next : l.prev;
  const std::string& sink = forward ? l.prev : l.trash;
  const std::vector<std::string> out = stringList(j, "out"), in = stringList(j, "in");
  const std::set<std::string> inSet(in.begin(), in.end());

  std::set<std::string> folders{l.root, sink};
  for (const std::string& rel : out) {
    const std::string here = l.in(l.root, rel);
    if (!exists(here) || (inSet.count(rel) && !exists(l.in(source, rel)))) continue;
    tick();
    sys::Error err = makeParents(l.in(sink, rel));
    if (!err) err = sys::RenameFile(here, l.in(sink, rel));
    folders.insert(fs::u8path(l.in(sink, rel)).parent_path().u8string());
    if (err) {
      // Given up whole: every file moved out goes back.
      for (const std::string& back : out) {
        if (exists(l.in(sink, back)) && !exists(l.in(l.root, back))) {
          tick();
          sys::RenameFile(l.in(sink, back), l.in(l.root, back));
        }
      }
      tick();
      if (sys::Error rmErr = sys::RemoveFile(l.journal)) return {false, false, rmErr};
      return {};
    }
  }
  for (const std::string& rel : in) {
    const std::string from = l.in(source, rel);
    if (!exists(from)) continue;
    tick();
    const std::string to = l.in(l.root, rel);
    if (sys::Error err = makeParents(to)) return {false, false, err};
    if (sys::Error err = sys::RenameFile(from, to)) return {false, false, err};
    folders.insert(fs::u8path(to).parent_path().u8string());
  }
  // The renames reach the disk before the journal goes.
  for (const std::string& d : folders) sys::SyncFolder(d);

  if (forward) {
    if (exists(l.nextStatement)) {
      tick();
      if (exists(l.statement)) sys::RenameFile(l.statement, l.prevStatement);
      tick();
      if (sys::Error err = sys::RenameFile(l.nextStatement, l.statement)) {
        return {false, false, err};
      }
    }
    tick();
    nlohmann::json state = {{"version", str(j, "to")},
                            {"from", str(j, "from")},
                            {"statement", str(j, "statement")},
                            {"starts", 0}};
    if (sys::Error err = writeJson(l.stateFile, state)) return {false, false, err};
  } else {
    tick();
    if (flag(j, "keptStatement")) {
      if (exists(l.prevStatement)) {
        if (sys::Error err = sys::RenameFile(l.prevStatement, l.statement)) {
          return {false, false, err};
        }
      }
    } else {
      sys::RemoveFile(l.statement);
    }
    tick();
    nlohmann::json report = {
        {"from", str(j, "from")}, {"to", str(j, "to")}, {"why", str(j, "why")}};
    if (sys::Error err = writeJson(l.report, report)) return {false, false, err};
    tick();
    sys::RemoveFile(l.stateFile);
  }
  sys::SyncFolder(l.state);
  tick();
  if (sys::Error err = sys::RemoveFile(l.journal)) return {false, false, err};
  sys::SyncFolder(l.state);
  return {forward, !forward, {}};
}

std::vector<std::string> refusedList(const Layout& l) {
  nlohmann::json j = readJson(l.refused);
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& e : j) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// The installed release never confirmed its start: count one more, or
// bring the kept one back.
WholeOutcome unconfirmed(const Layout& l, nlohmann::json state, const StepHook& hook, int& step) {
  const int starts = num(state, "starts");
  if (starts < kStartsBeforeRollback) {
    state["starts"] = starts + 1;
    if (hook) hook(++step);
    return {false, false, writeJson(l.stateFile, state)};
  }
  std::optional<key::WholeStatement> st = installedStatement(l);
  const std::string from = str(state, "version"), to = str(state, "from");
  const std::vector<std::string> kept = listTree(l.prev);
  if (!st) return {};
  // The floor: no going back below it.
  auto toSemver = asar::ParseSemver(to);
  auto floor = asar::ParseSemver(st->floor);
  if (!st->floor.empty() && (!toSemver || !floor || asar::CompareSemver(*toSemver, *floor) < 0)) {
    return {};
  }
  // Never again from the same pending files, decided before anything moves.
  std::vector<std::string> refused = refusedList(l);
  const std::string sha = str(state, "statement");
  if (std::find(refused.begin(), refused.end(), sha) == refused.end()) {
    refused.push_back(sha);
    if (hook) hook(++step);
    if (sys::Error err = writeJson(l.refused, refused)) return {false, false, err};
  }
  std::vector<std::string> out;
  for (const key::WholeFile& f : st->files) out.push_back(f.path);
  removeTree(l.trash);
  nlohmann::json journal = {{"kind", "rollback"},
                            {"from", from},
                            {"to", to},
                            {"why", "not confirmed after " + std::to_string(starts) + " starts"},
                            {"keptStatement", exists(l.prevStatement)},
                            {"out", out},
                            {"in", kept}};
  if (hook) hook(++step);
  if (sys::Error err = writeJson(l.journal, journal)) return {false, false, err};
  WholeOutcome o = finishJournal(l, hook, step);
  if (!o.err) removeTree(l.trash);
  return o;
}

// `path` relative to the root, '/'-separated, when it is inside it.
std::optional<std::string> inRoot(const std::string& root, const std::string& path) {
  std::error_code e1, e2;
  const fs::path r = fs::weakly_canonical(fs::u8path(root), e1);
  const fs::path f = fs::weakly_canonical(fs::u8path(path), e2);
  if (e1 || e2) return std::nullopt;
  const fs::path rel = f.lexically_relative(r);
  const std::string text = rel.generic_u8string();
  if (rel.empty() || text == "." || text.rfind("..", 0) == 0) return std::nullopt;
  return text;
}

// Would the launch's integrity check pass on the release as staged? Its
// manifests (listed ones staged, others installed) must vouch for its
// archive and executable.
bool startsAsStaged(const Layout& l, const WholePaths& p, const key::KeySet& keys,
                    const key::WholeStatement& st) {
  const std::optional<std::string> asarRel = inRoot(p.root, p.archive);
  const std::optional<std::string> binRel = inRoot(p.root, p.bin);
  if (!asarRel || !binRel) return false;
  const auto staged = [&](const std::string& rel) {
    for (const key::WholeFile& f : st.files) {
      if (f.path == rel) return l.in(l.next, rel);
    }
    return l.in(l.root, rel);
  };
  return key::VerifyKavrelAsar(keys, staged("keys/asar.key"), staged(*asarRel)).yes &&
         key::verifyKavrelBin(keys, staged("keys/bin.key"), staged(*binRel)).yes;
}

// The pending whole release, when signed by a trusted key, newer, not
// refused and, with `keys`, able to start: staged and switched.
WholeOutcome installPending(const Layout& l, const WholePaths& p, const key::KeySet* keys,
                            const StepHook& hook, int& step) {
  const std::string pendingStatement = sys::JoinPath({p.pending, key::kStatementFileName});
  sys::SmallFile sf = sys::ReadSmallFile(pendingStatement, key::kMaxSignedDocumentSize);
  if (sf.err || sf.tooLarge) return {};
  auto [env, envErr] = key::ParseEnvelope(sf.bytes);
  if (envErr) return {};
  auto [whole, wErr] = key::ParseWholeStatement(env.payload);
  if (wErr) return {};  // a pair's statement, or none: not this one's
  // The release key alone: no trust file, no whole release.
  sys::SmallFile tf = sys::ReadSmallFile(l.trust, key::kMaxSignedDocumentSize);
  if (tf.err || tf.tooLarge) return {};
  auto [trust, tErr] = key::ParseTrustFile(tf.bytes);
  if (tErr || !key::VerifyEnvelope(env, key::kReleasePayloadType, trust.last().keys)) return {};
  auto [sha, shaErr] = key::Sha256Hex(sf.bytes);
  if (shaErr) return {};
  const std::vector<std::string> refused = refusedList(l);
  if (std::find(refused.begin(), refused.end(), sha) != refused.end()) return {};
  const std::string from = installedVersion(l, p);
  auto pendingV = asar::ParseSemver(whole.version);
  auto installedV = asar::ParseSemver(from);
  if (!pendingV || (installedV && asar::CompareSemver(*pendingV, *installedV) <= 0)) return {};

  // Staged and checked before anything of the installation changes.
  removeTree(l.next);
  for (const key::WholeFile& f : whole.files) {
    // A file the pending folder does not ship is one the release keeps: the
    // installed copy, when it has the bytes named.
    std::string src = sys::JoinPath({p.pending, "files", f.path});
    if (sys::IsNotExist(sys::Stat(src).err)) src = l.in(l.root, f.path);
    if (!copyChecked(src, l.in(l.next, f.path), f)) {
      removeTree(l.next);
      return {};
    }
  }
  if (keys && !startsAsStaged(l, p, *keys, whole)) {
    removeTree(l.next);
    return {};
  }
  if (sys::Error err = writeBytes(l.nextStatement, std::string(sf.bytes.begin(), sf.bytes.end())))
    return {false, false, err};
  // The kept release is the installed one, which is confirmed (or the
  // installer's): the one kept before it goes.
  removeTree(l.prev);
  sys::RemoveFile(l.prevStatement);
  std::set<std::string> out;
  if (auto old = installedStatement(l)) {
    for (const key::WholeFile& f : old->files) out.insert(f.path);
  }
  std::vector<std::string> in;
  for (const key::WholeFile& f : whole.files) {
    out.insert(f.path);
    in.push_back(f.path);
  }
  nlohmann::json journal = {{"kind", "forward"}, {"from", from}, {"to", whole.version},
                            {"statement", sha},  {"out", out},   {"in", in}};
  if (hook) hook(++step);
  if (sys::Error err = writeJson(l.journal, journal)) return {false, false, err};
  return finishJournal(l, hook, step);
}

}  // namespace

bool WholeSwitchUnderWay(const WholePaths& paths) { return exists(Layout(paths).journal); }

bool WholeWorkWaiting(const WholePaths& paths) {
  const Layout l(paths);
  if (exists(l.journal)) return true;
  if (!confirmed(l, readJson(l.stateFile))) return true;
  return exists(sys::JoinPath({paths.pending, key::kStatementFileName})) &&
         !exists(sys::JoinPath({paths.pending, "asar.key"}));
}

WholeOutcome RunWholeRelease(const WholePaths& paths, const key::KeySet* keys,
                             const StepHook& hook) {
  const Layout l(paths);
  // Only a key folder at root/keys: the release's keys\ are its files.
  if (!sys::SameFile(paths.keyDir, sys::JoinPath({paths.root, "keys"}))) return {};
  int step = 0;
  WholeOutcome outcome;
  if (exists(l.journal)) {
    outcome = finishJournal(l, hook, step);
    if (outcome.err) return outcome;
  }
  nlohmann::json state = readJson(l.stateFile);
  if (!confirmed(l, state)) {
    WholeOutcome u = unconfirmed(l, state, hook, step);
    u.switched = u.switched || outcome.switched;
    return u;
  }
  if (outcome.switched || outcome.rolledBack) return outcome;
  WholeOutcome o = installPending(l, paths, keys, hook, step);
  if (o.switched) {
    // The new release's first start counts.
    WholeOutcome u = unconfirmed(l, readJson(l.stateFile), hook, step);
    if (u.err) return u;
  }
  return o;
}

}  // namespace client
