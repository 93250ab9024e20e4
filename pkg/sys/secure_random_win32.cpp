/*
 * Fills a buffer from CryptGenRandom, using a provider context that is opened for the call and
 * released after success and failure alike.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdint>

#include "sys/secure_random.h"
#include "sys/system_error.h"

namespace sys {

Error SecureRandom(void* buf, std::size_t n) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return LastSystemErrorNoPath("CryptAcquireContext");
  }
  auto* p = static_cast<std::uint8_t*>(buf);
  Error err;
  while (n > 0) {
    // The length parameter is a DWORD, so a larger size_t is split: 0x18000000 bytes go as
    // 0x10000000 and 0x08000000.
    DWORD chunk = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    if (!CryptGenRandom(prov, chunk, p)) {
      err = LastSystemErrorNoPath("CryptGenRandom");
      break;
    }
    p += chunk;
    n -= chunk;
  }
  CryptReleaseContext(prov, 0);
  return err;
}

}  // namespace sys
