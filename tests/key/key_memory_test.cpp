// What the key set leaves in memory and what an allocation failure part way
// leaves of it. This program replaces the global operator new and delete:
// every block remembers its size, so a freed block can be searched whole
// (beyond a vector's size, up to what was allocated), and a chosen
// allocation can fail.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "key/key.h"
#include "test_keys.h"

namespace {

constexpr std::size_t kHeader = 16;  // keeps malloc's alignment for the block
constexpr std::size_t kNeedle = 16;
constexpr std::size_t kMaxNeedles = 8;

// Plain statics: the allocator must not allocate to keep its books.
std::array<std::array<unsigned char, kNeedle>, kMaxNeedles> g_needles;
std::size_t g_needleCount = 0;
bool g_watching = false;
std::size_t g_blocksWithNeedle = 0;
std::size_t g_mostCopies = 0;  // of one needle in one freed block
long g_failCountdown = -1;     // allocations left before one fails; -1: none

void* allocate(std::size_t n) {
  if (g_failCountdown == 0) {
    g_failCountdown = -1;
    throw std::bad_alloc();
  }
  if (g_failCountdown > 0) --g_failCountdown;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  return p + kHeader;
}

void release(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  if (g_watching) {
    std::size_t n;
    std::memcpy(&n, p, sizeof n);
    const unsigned char* block = p + kHeader;
    bool found = false;
    for (std::size_t i = 0; i < g_needleCount; ++i) {
      const auto& needle = g_needles[i];
      std::size_t copies = 0;
      for (const unsigned char* at = block;
           (at = std::search(at, block + n, needle.begin(), needle.end())) != block + n; ++at) {
        ++copies;
      }
      found = found || copies > 0;
      g_mostCopies = std::max(g_mostCopies, copies);
    }
    if (found) ++g_blocksWithNeedle;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

void addNeedle(const unsigned char* bytes) {
  ASSERT_LT(g_needleCount, kMaxNeedles);
  std::memcpy(g_needles[g_needleCount++].data(), bytes, kNeedle);
}

// Every freed block is searched for the needles while the object lives.
class WatchFrees {
 public:
  WatchFrees() {
    g_blocksWithNeedle = 0;
    g_mostCopies = 0;
    g_watching = true;
  }
  ~WatchFrees() {
    g_watching = false;
    g_needleCount = 0;
  }
  WatchFrees(const WatchFrees&) = delete;
  WatchFrees& operator=(const WatchFrees&) = delete;
};

// The keys' bytes, both halves of each, and a piece of the private key's
// PEM body: none may be found in memory that the key set gives back. The
// items are opened in place, so a wipe of only size() left the last 16
// bytes of each key in the freed block.
TEST(KeyMemory, NothingOfTheKeysIsLeftInFreedMemory) {
  const key::KeySet& ref = keytest::Keys();
  for (const sys::Bytes* k : {&ref.codeKey(), &ref.authKey()}) {
    ASSERT_EQ(k->size(), 2 * kNeedle);
    addNeedle(k->data());
    addNeedle(k->data() + kNeedle);
  }
  const std::string& pem = ref.privateKeyPem();
  ASSERT_GT(pem.size(), 1000u);
  addNeedle(reinterpret_cast<const unsigned char*>(pem.data()) + 500);
  {
    WatchFrees watch;
    {
      key::KeySet ks = key::ParseKeySet(keytest::KeySetJson(), "test key set");
      ASSERT_FALSE(ks.Usable(key::KeyUse::kAll));
      ASSERT_EQ(ks.codeKey(), ref.codeKey());
    }
    EXPECT_EQ(g_blocksWithNeedle, 0u);
  }
}

// A value deciphered in place is moved forward over the IV; the place its
// last 16 bytes came from is cleansed, so a value that is dropped without a
// wipe (a protected file's payload) leaves one copy of itself, not more.
TEST(KeyMemory, DecipheredValueLeavesNoSecondCopyOfItsEnd) {
  const sys::Bytes key(32, 7);
  const sys::Bytes plain = keytest::PatternBytes(100);
  auto [blob, eerr] = key::encodeAes(key, plain);
  ASSERT_FALSE(eerr);
  addNeedle(plain.data() + plain.size() - kNeedle);
  WatchFrees watch;
  {
    auto [value, err] = key::decodeAes(key, std::move(blob));
    ASSERT_FALSE(err);
    ASSERT_EQ(value, plain);
    ASSERT_GT(value.capacity(), value.size());
  }
  EXPECT_EQ(g_blocksWithNeedle, 1u);
  EXPECT_EQ(g_mostCopies, 1u);
}

// An allocation that fails while the items are opened (each one in turn)
// leaves the set as it was: the next use opens it whole and finds it usable.
TEST(KeyMemory, AFailedAllocationWhileOpeningLeavesTheSetClosed) {
  const key::KeySet& ref = keytest::Keys();
  long failures = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    key::KeySet ks = key::ParseKeySet(keytest::KeySetJson(), "test key set");
    bool threw = false;
    g_failCountdown = n;
    try {
      ks.Usable(key::KeyUse::kAll);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_failCountdown = -1;
    if (!threw) break;
    ++failures;
    sys::Error err = ks.Usable(key::KeyUse::kAll);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(ks.codeKey(), ref.codeKey());
    EXPECT_EQ(ks.authKey(), ref.authKey());
    EXPECT_EQ(ks.publicKeyPem(), ref.publicKeyPem());
    EXPECT_EQ(ks.privateKeyPem(), ref.privateKeyPem());
    ASSERT_NE(ks.publicKey(), nullptr);
    ASSERT_NE(ks.privateKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(ks.publicKey(), ks.privateKey()), 1);
  }
  EXPECT_GT(failures, 3);
}

}  // namespace
