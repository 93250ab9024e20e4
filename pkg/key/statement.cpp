#include "key/statement.h"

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
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return sys::Bytes(text.begin(), text.end());
}

}  // namespace key
