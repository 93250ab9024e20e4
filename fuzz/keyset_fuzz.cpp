// The key set loader on any file content: it never crashes, and a set that
// loads as usable really works: it seals a payload that it opens again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "key/aes.h"
#include "key/keyset.h"
#include "key/sealed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  key::KeySet keys = key::ParseKeySet(json, "fuzz input");
  bool canOpen = !keys.Usable(key::KeyUse::kOpen);
  bool canAll = !keys.Usable(key::KeyUse::kAll);
  if (canAll && !canOpen) fuzz::PropertyFailed("usable for all but not for opening");
  if (!canAll) return 0;

  const sys::Bytes payload = {'k', 'a', 'v', 'r', 'e', 'l', 0, 0xff};
  auto [sealed, err] = key::sealPayload(keys, payload);
  if (err) fuzz::PropertyFailed("a usable set cannot seal: " + err.message());
  key::AuthOpened opened = key::authDecrypt(keys.authKey(), sealed);
  if (opened.err) fuzz::PropertyFailed("cannot open its own seal: " + opened.err.message());
  if (auto verr = key::verifyPSS(keys.publicKey(), opened.innerBlob, opened.signature)) {
    fuzz::PropertyFailed("its own signature fails: " + verr.message());
  }
  auto [back, derr] = key::decodeAes(keys.codeKey(), opened.innerBlob);
  if (derr || back != payload) fuzz::PropertyFailed("the payload does not come back");
  return 0;
}
