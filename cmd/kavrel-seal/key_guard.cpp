#include "key_guard.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string_view>

#include "key/base64.h"
#include "key/wipe.h"

namespace seal {

namespace {

constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";

bool contains(const sys::Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The real path, or the path made absolute when it cannot be resolved.
std::filesystem::path realPath(const std::string& p) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(std::filesystem::u8path(p), ec);
  if (ec) return std::filesystem::absolute(std::filesystem::u8path(p), ec).lexically_normal();
  return r;
}

}  // namespace

KeyNeedles::~KeyNeedles() {
  key::Wipe(body_);
  key::Wipe(der_);
}

sys::Result<KeyNeedles> KeyNeedles::FromPem(const sys::Bytes& pem, const std::string& path) {
  std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  const std::size_t begin = text.find(kBegin), end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return {{}, sys::Error(path + " is not a private key (no PEM \"PRIVATE KEY\" block)")};
  }
  KeyNeedles n;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') n.body_ += c;
  }
  if (n.body_.size() < 16 || !key::decodeBase64(n.body_, &n.der_) || n.der_.size() < 16) {
    return {{}, sys::Error(path + " is not a private key (its PEM block is not Base64)")};
  }
  // A PEM line is at most 64 characters: the first line is what a copy
  // with other line breaks still holds whole.
  n.body_.resize(std::min<std::size_t>(n.body_.size(), 64));
  return {std::move(n), {}};
}

sys::Result<bool> KeyNeedles::FoundIn(const std::string& path) const {
  auto [f, err] = sys::File::OpenRegular(path);
  if (err) return {false, err};
  const std::size_t keep = std::max(body_.size(), der_.size());
  sys::Bytes buf;
  std::size_t have = 0;
  constexpr std::size_t kChunk = 256 << 10;
  const std::boyer_moore_searcher<std::string::const_iterator> byBody(body_.begin(), body_.end());
  const std::boyer_moore_searcher<sys::Bytes::const_iterator> byDer(der_.begin(), der_.end());
  for (;;) {
    buf.resize(have + kChunk);
    auto [n, rerr] = f.Read(buf.data() + have, kChunk);
    if (rerr) return {false, rerr};
    if (n == 0) break;
    have += n;
    const char* text = reinterpret_cast<const char*>(buf.data());
    const auto end = buf.begin() + static_cast<std::ptrdiff_t>(have);
    if (std::search(text, text + have, byBody) != text + have ||
        std::search(buf.begin(), end, byDer) != end) {
      return {true, {}};
    }
    // The tail may hold the start of a needle.
    if (have > keep) {
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(have - keep),
                buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
      have = keep;
    }
  }
  return {false, {}};
}

sys::Error refuseKeyInside(const std::string& verb, const std::string& key, const char* outFlag,
                           const std::string& out) {
  const std::filesystem::path k = realPath(key), o = realPath(out);
  auto ki = k.begin();
  for (auto oi = o.begin(); oi != o.end(); ++oi, ++ki) {
    if (oi->empty()) continue;  // a trailing separator
    if (ki == k.end() || *ki != *oi) return {};
  }
  return sys::Error(verb + ": --release-key " + key + " is inside " + outFlag + " " + out +
                    ", which ships or is served; keep the private key outside it");
}

sys::Error refuseKeyIn(const std::string& verb, const KeyNeedles& needles, const char* flag,
                       const std::string& file) {
  auto [found, err] = needles.FoundIn(file);
  if (err) return err;
  if (!found) return {};
  return sys::Error(verb + ": " + flag + " " + file +
                    " holds the release key's private key (--release-key); it would ship to "
                    "every user: take the key file out of the app and build it again");
}

sys::Error refusePrivateKeyAsTrustFile(const std::string& verb, const sys::Bytes& trustFile,
                                       const std::string& path) {
  if (!contains(trustFile, "PRIVATE KEY")) return {};
  return sys::Error(verb + ": --keys " + path +
                    " is a private key, not a trust file; --keys takes release-keys.json, "
                    "which ships, and the private key never does");
}

}  // namespace seal
