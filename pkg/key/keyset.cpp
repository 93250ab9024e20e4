/*
 * Turns a JSON key set into usable keys in two stages. Parsing checks the JSON, the Base64 and the
 * lengths, and keeps what is wrong as text in the set, where an empty string means no problem. The
 * first accessor or Usable() call then deciphers the stored items with the gate key, and a flag
 * per stage keeps that work from running again, after a failure too. Key text passes through
 * firstPemBlock and a DER decoder to become an EVP_PKEY. Usable() puts the kept problems in order
 * and returns the first as an error.
 */
#include "key/keyset.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "key/aes.h"
#include "key/base64.h"
#include "key/crypto.h"
#include "key/wipe.h"
#include "sys/path.h"

namespace key {

void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// What PEM_read_bio hands over, freed (the content cleansed) on every way
// out, an exception included.
struct PemParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PemParts() = default;
  PemParts(const PemParts&) = delete;
  PemParts& operator=(const PemParts&) = delete;
  ~PemParts() {
    // The block may be a private key, so its bytes are cleansed before the free; len is meaningful
    // only once data is set.
    if (data) OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// The DER content of the first well-formed PEM block. A block that starts a
// line but does not decode is skipped, and the search goes on after it.
bool firstPemBlock(std::string_view text, sys::Bytes* der) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    // The marker counts only at the start of the text or right after a newline, so one quoted in
    // the middle of a line is passed over.
    if (pos == 0 || text[pos - 1] == '\n') {
      std::string_view rest = text.substr(pos);
      // The BIO reads the caller's text in place, without a copy, and takes an int length, hence
      // the cap at INT_MAX.
      std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(
          rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), INT_MAX))));
      PemParts block;
      if (bio &&
          PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len) == 1) {
        der->assign(block.data, block.data + block.len);
        return true;
      }
      // A block that failed leaves entries in OpenSSL's queue, which a later opensslError() would
      // otherwise report as its own reason.
      ERR_clear_error();
    }
    // Steps past the 11 characters of the marker just seen; without this the same marker would be
    // found forever.
    pos += kBegin.size();
  }
  return false;
}

// A PKCS #1 RSAPrivateKey starts SEQUENCE { INTEGER version, INTEGER n, ...};
// a PKCS #8 PrivateKeyInfo has a SEQUENCE (the algorithm) after the version.
bool looksLikePkcs1(const sys::Bytes& der) {
  // An RSA-2048 key typically starts 30 82 xx xx 02 01 00 02. The length byte 0x82 has its top bit
  // set, so i moves from 2 to 4; the version takes bytes 4 to 6, and byte 7 decides: 02 is PKCS
  // #1, 30 is PKCS #8.
  std::size_t i = 0;
  if (der.size() < 2 || der[i++] != 0x30) return false;
  std::uint8_t l = der[i++];
  if (l & 0x80) i += l & 0x7f;  // long form length
  // This bound also covers a long-form length that carried i past the end, so it must come before
  // der[i] is read.
  if (i + 3 > der.size() || der[i] != 0x02 || der[i + 1] != 0x01) return false;
  i += 3;  // version: INTEGER of one byte
  return i < der.size() && der[i] == 0x02;
}

}  // namespace

Pkey publicPemToKey(std::string_view pubPem) {
  sys::Bytes der;
  if (!firstPemBlock(pubPem, &der)) return nullptr;
  const unsigned char* p = der.data();
  Pkey k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  // The decoder moves p past what it consumed, so p short of the end means trailing bytes, and
  // such a key is refused. The null test comes first because the other two need a decoded key.
  if (!k || p != der.data() + der.size() || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
    return nullptr;
  }
  return k;
}

Pkey privatePemToKey(std::string_view priPem) {
  sys::Bytes der;
  if (!firstPemBlock(priPem, &der)) return nullptr;
  Pkey k;
  // d2i_PrivateKey can also take PKCS #8 content, so the form is checked beforehand; anything but
  // PKCS #1 leaves k null.
  if (looksLikePkcs1(der)) {
    const unsigned char* p = der.data();
    k.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    if (k && (p != der.data() + der.size() || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA)) {
      k.reset();
    }
  }
  ERR_clear_error();
  Wipe(der);
  return k;
}

// Only byte and text values are wiped here; the two EVP_PKEY members are released by PkeyDeleter
// when the members are destroyed.
KeySet::~KeySet() {
  Wipe(gate_);
  for (Item* item : {&codeItem_, &authItem_, &privateItem_, &publicItem_}) Wipe(item->stored);
  Wipe(codeKey_);
  Wipe(authKey_);
  Wipe(privateKeyPem_);
  Wipe(publicKeyPem_);
}

namespace {

// Reads one stored key item and checks its length; the item is opened later.
// Returns the problem, "" when none.
std::string readItem(const nlohmann::json& doc, const char* name, std::size_t wantLen,
                     sys::Bytes* stored) {
  auto it = doc.find(name);
  if (it == doc.end()) return std::string(name) + " is missing";
  if (!it->is_string()) return std::string(name) + " is not a text";
  if (!decodeBase64(it->get_ref<const std::string&>(), stored)) {
    return std::string(name) + " is not Base64";
  }
  std::string problem;
  // A wantLen of 0 means the length is not fixed, as for PEM text; the item must then at least
  // hold the IV that precedes its ciphertext.
  if (wantLen != 0 && stored->size() != wantLen) {
    problem = std::string(name) + " has " + std::to_string(stored->size()) + " bytes, want " +
              std::to_string(wantLen);
  } else if (stored->size() < kIvSize) {
    problem = std::string(name) + " has " + std::to_string(stored->size()) +
              " bytes, want at least " + std::to_string(kIvSize);
  }
  if (!problem.empty()) Wipe(*stored);
  return problem;
}

// Opens a stored item with the gate key. Returns the problem, "" when none.
std::string openItem(const char* name, const sys::Bytes& gate, const sys::Bytes& stored,
                     const std::string& readProblem, sys::Bytes* value) {
  // A problem found while reading is passed on as it is, and the item, already wiped, is never
  // deciphered.
  if (!readProblem.empty()) return readProblem;
  auto [v, err] = decodeAes(gate, stored);
  if (err) return std::string(name) + ": " + err.message();
  *value = std::move(v);
  return "";
}

// Takes its argument by non-const reference so that the source is wiped; b is empty afterwards.
std::string toText(sys::Bytes& b) {
  std::string s(b.begin(), b.end());
  Wipe(b);
  return s;
}

// The first problem wins and later ones are dropped, so the order of the calls in openItems()
// decides which is reported: code key, auth key, then public key.
void note(std::string* slot, std::string problem) {
  if (slot->empty()) *slot = std::move(problem);
}

// Values being opened, wiped unless they are taken: opening works aside and
// the set takes the results only when all is done, so an exception part way
// (out of memory) leaves the set closed, to be opened by its next use.
struct Opening {
  std::string problem;
  sys::Bytes codeKey, authKey, text;
  std::string pem;
  Pkey key;
  ~Opening() {
    Wipe(codeKey);
    Wipe(authKey);
    Wipe(text);
    Wipe(pem);
  }
};

}  // namespace

// Each item is tried even when an earlier one failed, so a bad code key leaves codeKey_ empty
// while the auth key may still be filled. openProblem_ then makes Usable() refuse the whole set.
void KeySet::openItems() const {
  if (itemsOpened_) return;
  Opening o;
  if (!loadProblem_.empty()) {
    o.problem = loadProblem_;
  } else {
    crypto::Init();
    note(&o.problem,
         openItem(kCodeKeyByteName, gate_, codeItem_.stored, codeItem_.problem, &o.codeKey));
    note(&o.problem,
         openItem(kAuthKeyByteName, gate_, authItem_.stored, authItem_.problem, &o.authKey));
    std::string pubProblem =
        openItem(kPublicKeyPemByteName, gate_, publicItem_.stored, publicItem_.problem, &o.text);
    o.pem = toText(o.text);
    // When the item could not be opened, pem is empty; testing this first reports the real cause
    // instead of a missing RSA key.
    if (!pubProblem.empty()) {
      note(&o.problem, pubProblem);
    } else if (!(o.key = publicPemToKey(o.pem))) {
      note(&o.problem, std::string(kPublicKeyPemByteName) + " holds no RSA public key");
    } else if (EVP_PKEY_get_bits(o.key.get()) != kRsaBits) {
      note(&o.problem, "the public key has " + std::to_string(EVP_PKEY_get_bits(o.key.get())) +
                           " bits, want " + std::to_string(kRsaBits));
    }
  }
  // Nothing below throws.
  openProblem_.swap(o.problem);
  // Swapping hands the previous values to o, whose destructor wipes them.
  codeKey_.swap(o.codeKey);
  authKey_.swap(o.authKey);
  publicKeyPem_.swap(o.pem);
  publicKey_.swap(o.key);
  // Set on failure as well, so a broken set is not deciphered again at each use.
  itemsOpened_ = true;
}

// Kept apart from openItems() so that opening sealed files never brings the private key into
// memory in the clear.
void KeySet::openPrivateItem() const {
  if (privateOpened_) return;
  Opening o;
  if (loadProblem_.empty()) {  // else reported through openItems()
    crypto::Init();
    o.problem =
        openItem(kPrivateKeyPemByteName, gate_, privateItem_.stored, privateItem_.problem, &o.text);
    o.pem = toText(o.text);
  }
  privateProblem_.swap(o.problem);
  privateKeyPem_.swap(o.pem);
  privateOpened_ = true;
}

const sys::Bytes& KeySet::codeKey() const {
  openItems();
  return codeKey_;
}

const sys::Bytes& KeySet::authKey() const {
  openItems();
  return authKey_;
}

const std::string& KeySet::publicKeyPem() const {
  openItems();
  return publicKeyPem_;
}

// The set keeps ownership: the pointer must not be freed by the caller and is valid only while the
// set holds the key.
EVP_PKEY* KeySet::publicKey() const {
  openItems();
  return publicKey_.get();
}

const std::string& KeySet::privateKeyPem() const {
  openPrivateItem();
  return privateKeyPem_;
}

EVP_PKEY* KeySet::privateKey() const {
  // Null is a possible result of decoding, so a separate flag, not the pointer, tells whether it
  // was tried.
  if (!privateDecoded_) {
    privateKey_ = privatePemToKey(privateKeyPem());
    privateDecoded_ = true;
  }
  return privateKey_.get();
}

sys::Error KeySet::Usable(KeyUse use) const {
  auto unusable = [](const std::string& why) { return sys::Error("key set unusable: " + why); };
  // Must come first: it carries any load problem into openProblem_, and passing the check below
  // guarantees that publicKey_ is set for the pair comparison at the end.
  openItems();
  if (!openProblem_.empty()) return unusable(openProblem_);
  // Returning here lets a set with a missing or damaged private key still open files.
  if (use == KeyUse::kOpen) return {};
  openPrivateItem();
  if (!privateProblem_.empty()) return unusable(privateProblem_);
  EVP_PKEY* pri = privateKey();
  if (!pri) return unusable(std::string(kPrivateKeyPemByteName) + " holds no RSA private key");
  if (EVP_PKEY_get_bits(pri) != kRsaBits) {
    return unusable("the private key has " + std::to_string(EVP_PKEY_get_bits(pri)) +
                    " bits, want " + std::to_string(kRsaBits));
  }
  // EVP_PKEY_eq gives 1 for a match, 0 for a mismatch and negative values when it cannot compare,
  // so only 1 is accepted.
  int same = EVP_PKEY_eq(publicKey_.get(), pri);
  ERR_clear_error();
  if (same != 1) return unusable("the private key and the public key are not one pair");
  return {};
}

// Reads what needs no cryptography; the items stay closed until a use asks
// for them.
KeySet ParseKeySet(std::string_view json, const std::string& origin) {
  KeySet ks;
  // The last argument turns exceptions off; bad text gives a discarded value instead.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) {
    ks.loadProblem_ = origin + ": not valid JSON";
    return ks;
  }
  if (!doc.is_object()) {
    ks.loadProblem_ = origin + ": not a JSON object";
    return ks;
  }

  // The gate key is stored plain; it serves only to open the four items.
  auto it = doc.find(kLifeGateKeyName);
  if (it == doc.end()) {
    ks.loadProblem_ = std::string(kLifeGateKeyName) + " is missing";
  } else if (!it->is_string()) {
    ks.loadProblem_ = std::string(kLifeGateKeyName) + " is not a text";
  } else if (!decodeBase64(it->get_ref<const std::string&>(), &ks.gate_)) {
    ks.loadProblem_ = std::string(kLifeGateKeyName) + " is not Base64";
  } else if (ks.gate_.size() != kAesKeySize) {
    ks.loadProblem_ = std::string(kLifeGateKeyName) + " has " + std::to_string(ks.gate_.size()) +
                      " bytes, want " + std::to_string(kAesKeySize);
  }
  // The items are left unread, with empty problems of their own; loadProblem_ alone keeps them
  // from being opened. The wipe covers a gate key of the wrong length.
  if (!ks.loadProblem_.empty()) {
    Wipe(ks.gate_);
    return ks;
  }
  // A bad item does not stop the others from being read. Its problem stays with it, so one in the
  // private key matters only to KeyUse::kAll.
  auto read = [&](const char* name, std::size_t wantLen, KeySet::Item* item) {
    item->problem = readItem(doc, name, wantLen, &item->stored);
  };
  read(kCodeKeyByteName, kIvSize + kAesKeySize, &ks.codeItem_);
  read(kAuthKeyByteName, kIvSize + kAesKeySize, &ks.authItem_);
  read(kPrivateKeyPemByteName, 0, &ks.privateItem_);
  read(kPublicKeyPemByteName, 0, &ks.publicItem_);
  return ks;
}

KeySet LoadKeySet(const std::string& path) {
  auto [text, err] = sys::ReadWholeFile(path);
  if (err) {
    KeySet ks;
    ks.loadProblem_ = err.message();
    return ks;
  }
  KeySet ks =
      ParseKeySet(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), path);
  // The text holds the gate key in plain Base64. ParseKeySet works on a view of it, so the wipe
  // has to wait until it returns.
  Wipe(text);
  return ks;
}

KeySet LoadDefaultKeySet() {
  std::string dir = sys::ExecutableDir();
  // Returned as a set with a load problem, like an unreadable file, so callers have only Usable()
  // to ask.
  if (dir.empty()) {
    KeySet ks;
    ks.loadProblem_ = "cannot find the folder of the executable";
    return ks;
  }
  return LoadKeySet(sys::JoinPath({dir, kKeySetFileName}));
}

}  // namespace key
