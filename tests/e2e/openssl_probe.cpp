// kavrel-client with OpenSSL's allocator counted, for the tests that show
// which runs never start OpenSSL:
//   kc-openssl-probe COUNT_FILE CLIENT_ARGUMENTS...
// Runs the client as its main() does, on the arguments after COUNT_FILE,
// then writes the number of allocations OpenSSL made to COUNT_FILE and ends
// with the client's exit status. Every start of OpenSSL allocates (its
// locks, its library context), so 0 means OpenSSL never started.
// CRYPTO_set_mem_functions is OpenSSL's public way to see its allocations;
// it works for a static and a shared libcrypto alike, on every target.
#include <openssl/crypto.h>

#include <cstdlib>
#include <string>

#include "app.h"
#include "sys/args.h"
#include "sys/file.h"
#include "sys/stdio.h"

namespace {

unsigned long allocations = 0;

void* countedMalloc(std::size_t n, const char*, int) {
  ++allocations;
  return std::malloc(n);
}

void* countedRealloc(void* p, std::size_t n, const char*, int) {
  ++allocations;
  return std::realloc(p, n);
}

void countedFree(void* p, const char*, int) { std::free(p); }

}  // namespace

int main(int argc, char** argv) {
  // Refused once OpenSSL has allocated anything, which must not have
  // happened before main.
  if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) return 90;
  sys::PrepareStdio();
  std::vector<std::string> args = sys::Arguments(argc, argv);
  if (args.size() < 2) return 91;
  const std::string countFile = args[1];
  args.erase(args.begin() + 1);
  int status = client::Run(args);

  const std::string text = std::to_string(allocations);
  auto [f, err] = sys::File::CreateTruncate(countFile);
  if (err || f.WriteAll(text.data(), text.size()) || f.Close()) return 92;
  return status;
}
