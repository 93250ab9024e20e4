#include "key/statement.h"

#include <algorithm>

#include "asar/semver.h"
#include "key/envelope.h"
#include "key/signed_json.h"

namespace key {

namespace {

using signed_json::kMaxSafeInteger;

bool channelName(const std::string& s) {
  if (s.empty() || s.size() > kMaxChannelNameSize) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// {"size": N, "sha256": HEX} or {"sha256": HEX} when size is null.
bool sizedDigest(const nlohmann::json& o, std::uint64_t* size, std::string* sha) {
  if (!o.is_object()) return false;
  const std::string* hex = signed_json::String(o, "sha256");
  if (!hex || !signed_json::IsSha256Hex(*hex)) return false;
  *sha = *hex;
  if (!size) return true;
  auto s = o.find("size");
  return s != o.end() && signed_json::Integer(*s, 0, kMaxSafeInteger, size);
}

// YYYY-MM-DDTHH:MM:SSZ, by its shape (the module reads the same shape).
bool utcTime(const std::string& s) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != sizeof kShape - 1) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    const bool ok = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// An optional string member of at most `max` bytes: false when it is there
// and is not one.
bool optionalText(const nlohmann::json& j, const char* name, std::size_t max, std::string* out) {
  auto m = j.find(name);
  if (m == j.end()) return true;
  if (!m->is_string() || m->get_ref<const std::string&>().size() > max) return false;
  *out = m->get<std::string>();
  return true;
}

}  // namespace

sys::Result<ReleaseStatement> ParseStatement(const sys::Bytes& payload) {
  const auto bad = [](const char* what) {
    return sys::Result<ReleaseStatement>{{}, sys::Error(std::string("release.json: ") + what)};
  };
  if (payload.size() > kMaxSignedDocumentSize) return bad("too large");
  nlohmann::json j;
  if (!signed_json::Parse(payload, &j) || !j.is_object()) return bad("not a JSON object");
  std::uint64_t format = 0;
  auto f = j.find("kavrelRelease");
  if (f == j.end() || !signed_json::Integer(*f, 1, 1, &format))
    return bad("kavrelRelease is not 1");

  ReleaseStatement st;
  const std::string* version = signed_json::String(j, "version");
  if (!version || version->size() > kMaxVersionSize || !asar::ParseSemver(*version)) {
    return bad("version is not a semantic version");
  }
  st.version = *version;

  auto channels = j.find("channels");
  if (channels == j.end() || !channels->is_array() || channels->empty() ||
      channels->size() > kMaxChannels) {
    return bad("channels is not 1 to 64 names");
  }
  for (const nlohmann::json& c : *channels) {
    if (!c.is_string() || !channelName(c.get_ref<const std::string&>())) {
      return bad("a channel is not a name");
    }
    for (const std::string& other : st.channels) {
      if (other == c.get_ref<const std::string&>()) return bad("a channel is listed twice");
    }
    st.channels.push_back(c.get<std::string>());
  }

  auto archive = j.find("archive");
  if (archive == j.end() || !sizedDigest(*archive, &st.archiveSize, &st.archiveSha256)) {
    return bad("archive is not a size and a sha256");
  }
  auto manifest = j.find("manifest");
  if (manifest == j.end() || !sizedDigest(*manifest, nullptr, &st.manifestSha256)) {
    return bad("manifest is not a sha256");
  }

  auto patches = j.find("patches");
  if (patches == j.end() || !patches->is_array() || patches->size() > kMaxPatches) {
    return bad("patches is not a list of at most 64");
  }
  for (const nlohmann::json& p : *patches) {
    StatementPatch sp;
    const std::string* base = signed_json::String(p, "baseSha256");
    auto newSize = p.is_object() ? p.find("newSize") : p.end();
    if (!sizedDigest(p, &sp.size, &sp.sha256) || !base || !signed_json::IsSha256Hex(*base) ||
        newSize == p.end() || !signed_json::Integer(*newSize, 0, kMaxSafeInteger, &sp.newSize)) {
      return bad("a patch is not a size, sha256, baseSha256 and newSize");
    }
    if (sp.newSize != st.archiveSize) return bad("a patch's newSize is not archive.size");
    sp.baseSha256 = *base;
    st.patches.push_back(std::move(sp));
  }

  if (auto r = j.find("rollout");
      r != j.end() && !signed_json::Integer(*r, 1, kMaxRollout, &st.rollout)) {
    return bad("rollout is not an integer from 1 to 100");
  }
  if (!optionalText(j, "name", kMaxReleaseNameSize, &st.name)) {
    return bad("name is not a text of at most 256 bytes");
  }
  if (!optionalText(j, "date", 20, &st.date) || (j.contains("date") && !utcTime(st.date))) {
    return bad("date is not a time as YYYY-MM-DDTHH:MM:SSZ");
  }
  if (!optionalText(j, "releaseNotes", kMaxReleaseNotesSize, &st.releaseNotes)) {
    return bad("releaseNotes is not a text of at most 16384 bytes");
  }
  return {std::move(st), {}};
}

sys::Bytes StatementPayload(const ReleaseStatement& s) {
  nlohmann::ordered_json patches = nlohmann::ordered_json::array();
  for (const StatementPatch& p : s.patches) {
    nlohmann::ordered_json o;
    o["size"] = p.size;
    o["sha256"] = p.sha256;
    o["baseSha256"] = p.baseSha256;
    o["newSize"] = p.newSize;
    patches.push_back(std::move(o));
  }
  nlohmann::ordered_json j;
  j["kavrelRelease"] = 1;
  j["version"] = s.version;
  j["channels"] = s.channels;
  j["archive"] = {{"size", s.archiveSize}, {"sha256", s.archiveSha256}};
  j["manifest"] = {{"sha256", s.manifestSha256}};
  j["patches"] = std::move(patches);
  if (s.rollout != 0) j["rollout"] = s.rollout;
  if (!s.name.empty()) j["name"] = s.name;
  if (!s.date.empty()) j["date"] = s.date;
  if (!s.releaseNotes.empty()) j["releaseNotes"] = s.releaseNotes;
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return sys::Bytes(text.begin(), text.end());
}

namespace {

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Parsed from the same text as a format-1 statement's, for the common part.
bool versionAndChannels(const nlohmann::json& j, std::string* version,
                        std::vector<std::string>* channels) {
  const std::string* v = signed_json::String(j, "version");
  if (!v || v->size() > kMaxVersionSize || !asar::ParseSemver(*v)) return false;
  *version = *v;
  auto cs = j.find("channels");
  if (cs == j.end() || !cs->is_array() || cs->empty() || cs->size() > kMaxChannels) return false;
  for (const nlohmann::json& c : *cs) {
    if (!c.is_string() || !channelName(c.get_ref<const std::string&>())) return false;
    for (const std::string& other : *channels) {
      if (other == c.get_ref<const std::string&>()) return false;
    }
    channels->push_back(c.get<std::string>());
  }
  return true;
}

}  // namespace

bool IsWholePath(const std::string& path) {
  if (path.empty() || path.size() > kMaxWholePathSize) return false;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string name =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ')
      return false;
    for (char c : name) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '_' || c == '-' || c == ' ' || c == '+';
      if (!ok) return false;
    }
    if (first && lowerAscii(name) == ".kavrel") return false;
    first = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // What the installer and the trust rules own, never a release.
  const std::string lower = lowerAscii(path);
  for (const char* owned : {"kavrel-client", "kavrel-client.exe", "kavrel-client.keyset.json",
                            "keys/kavrel-client.lock", "keys/release-keys.json"}) {
    if (lower == owned) return false;
  }
  return true;
}

sys::Result<WholeStatement> ParseWholeStatement(const sys::Bytes& payload) {
  const auto bad = [](const char* what) {
    return sys::Result<WholeStatement>{{}, sys::Error(std::string("release.json: ") + what)};
  };
  if (payload.size() > kMaxSignedDocumentSize) return bad("too large");
  nlohmann::json j;
  if (!signed_json::Parse(payload, &j) || !j.is_object()) return bad("not a JSON object");
  std::uint64_t format = 0;
  auto f = j.find("kavrelRelease");
  if (f == j.end() || !signed_json::Integer(*f, 2, 2, &format))
    return bad("kavrelRelease is not 2");
  WholeStatement st;
  if (!versionAndChannels(j, &st.version, &st.channels)) {
    return bad("version or channels are not as in a release");
  }
  auto fl = j.find("floor");
  if (fl != j.end()) {
    if (!fl->is_string() || fl->get_ref<const std::string&>().size() > kMaxVersionSize ||
        !asar::ParseSemver(fl->get_ref<const std::string&>())) {
      return bad("floor is not a semantic version");
    }
    st.floor = fl->get<std::string>();
  }
  auto files = j.find("files");
  if (files == j.end() || !files->is_array() || files->empty() || files->size() > kMaxWholeFiles) {
    return bad("files is not a list of 1 to 4096");
  }
  std::vector<std::string> seen;
  for (const nlohmann::json& e : *files) {
    WholeFile wf;
    const std::string* path = e.is_object() ? signed_json::String(e, "path") : nullptr;
    if (!path || !IsWholePath(*path) || !sizedDigest(e, &wf.size, &wf.sha256)) {
      return bad("a file is not a path, size and sha256");
    }
    wf.path = *path;
    seen.push_back(lowerAscii(wf.path));
    st.files.push_back(std::move(wf));
  }
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
    return bad("a file is listed twice");
  }
  // A name that is a file and a folder at once cannot be installed.
  for (const std::string& p : seen) {
    for (std::size_t slash = p.find('/'); slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
      if (std::binary_search(seen.begin(), seen.end(), p.substr(0, slash))) {
        return bad("a file is also a folder");
      }
    }
  }
  return {std::move(st), {}};
}

sys::Bytes WholeStatementPayload(const WholeStatement& s) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const WholeFile& f : s.files) {
    nlohmann::ordered_json o;
    o["path"] = f.path;
    o["size"] = f.size;
    o["sha256"] = f.sha256;
    files.push_back(std::move(o));
  }
  nlohmann::ordered_json j;
  j["kavrelRelease"] = 2;
  j["version"] = s.version;
  j["channels"] = s.channels;
  if (!s.floor.empty()) j["floor"] = s.floor;
  j["files"] = std::move(files);
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return sys::Bytes(text.begin(), text.end());
}

}  // namespace key
