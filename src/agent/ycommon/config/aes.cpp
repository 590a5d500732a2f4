#include "config/aes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/base64.h"
#include "base/md5.h"
#include "config/veqconfig.h"
#include "log/ylog.h"

namespace {

constexpr char kMarker[] = "!ENC!";
constexpr size_t kMarkerLength = sizeof(kMarker) - 1;
constexpr size_t kBlock = 16;

// Secrets are wiped before their memory goes back to the allocator.
struct SecretBytes {
  unsigned char* data = nullptr;
  size_t size = 0;
  ~SecretBytes() {
    if (data) OPENSSL_cleanse(data, size);
    free(data);
  }
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

bool GetMysqlKeyBytes(const char* passPhrase, int bits, unsigned char** key) {
  if (!key || bits <= 0 || bits % 8 != 0) return false;
  const size_t keyLength = static_cast<size_t>(bits) / 8;
  unsigned char* k = static_cast<unsigned char*>(calloc(keyLength + 1, 1));
  if (!k) return false;
  if (passPhrase) {
    for (size_t i = 0; passPhrase[i] != '\0'; ++i) {
      k[i % keyLength] ^= static_cast<unsigned char>(passPhrase[i]);
    }
  }
  *key = k;
  return true;
}

bool EVPAesDecryptEx(const unsigned char* ciphertext, size_t length, const unsigned char* key,
                     unsigned char* output, size_t* written) {
  if (written) *written = 0;
  if (!key || !output || (length > 0 && !ciphertext)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }

  size_t total = 0;
  size_t offset = 0;
  bool ok = true;
  while (ok && offset < length) {
    const size_t chunk = length - offset >= kBlock ? kBlock : length - offset;
    int outLength = 0;
    if (EVP_DecryptUpdate(ctx.get(), output + total, &outLength, ciphertext + offset,
                          static_cast<int>(chunk)) != 1) {
      YLOG(LOG_NORMAL, "Error in decrypt update ");
      ok = false;
      break;
    }
    total += static_cast<size_t>(outLength);
    offset += chunk;
  }
  if (ok) {
    int outLength = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), output + total, &outLength) != 1) {
      YLOG(LOG_NORMAL, "error in encrypt final");
      ok = false;
    } else {
      total += static_cast<size_t>(outLength);
    }
  }
  // A failure leaves entries in OpenSSL's per-thread error queue, where a later TLS call on this
  // thread would find them and fail.
  if (!ok) ERR_clear_error();
  if (written) *written = total;
  return ok;
}

bool Base64DecodeAndDecrypt(const char* value, const char* passPhrase, char** plaintext) {
  if (!value || !passPhrase || !plaintext) return false;

  SecretBytes key;
  if (!GetMysqlKeyBytes(passPhrase, 128, &key.data)) return false;
  key.size = 17;

  SecretBytes decoded;
  char* raw = nullptr;
  decoded.size = base64_decode(value, &raw);
  decoded.data = reinterpret_cast<unsigned char*>(raw);

  // Room for a whole extra block: a malformed value never lets the cipher write past the end,
  // and the zero fill keeps whatever was decrypted terminated.
  const size_t capacity = decoded.size + kBlock + 1;
  unsigned char* out = static_cast<unsigned char*>(calloc(capacity, 1));
  if (!out) return false;
  const bool ok = EVPAesDecryptEx(decoded.data, decoded.size, key.data, out);

  // Drop what is left of the padding from the end. Bytes above 0x7F read as negative signed
  // chars and go as well: that is how these values have always been read.
  char* text = reinterpret_cast<char*>(out);
  for (size_t i = strlen(text); i > 0; --i) {
    if (static_cast<signed char>(text[i - 1]) > 16) break;
    text[i - 1] = '\0';
  }
  *plaintext = text;
  return ok;
}

int ScanBase64DecodeAndDecrypt(const char* text, char** result) {
  if (!result) return 0;
  *result = nullptr;
  if (!text) return 0;

  std::string out;
  out.reserve(strlen(text) + 1);
  std::string passPhrase;
  bool havePassPhrase = false;

  const char* pos = text;
  for (;;) {
    const char* open = strstr(pos, kMarker);
    if (!open) break;
    const char* close = strstr(open + kMarkerLength, kMarker);
    if (!close) break;

    if (!havePassPhrase) {
      const char* setting = ConfigGetValueStr("aespassphrase");
      if (!setting)
        YLOG(LOG_NORMAL, "ScanBase64DecodeAndDecrypt: the pass phrase setting is missing");
      passPhrase = setting ? setting : "";
      havePassPhrase = true;
    }
    const std::string value(open + kMarkerLength, close);
    char* plain = nullptr;
    Base64DecodeAndDecrypt(value.c_str(), passPhrase.c_str(), &plain);

    out.append(pos, open);
    if (plain) {
      out.append(plain);
      OPENSSL_cleanse(plain, strlen(plain));
      free(plain);
    }
    pos = close + kMarkerLength;
  }
  out.append(pos);

  *result = strdup(out.c_str());
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(passPhrase.data(), passPhrase.size());
  return 0;
}

std::string EncodeBase64(const std::string& text) {
  if (text.empty()) return std::string();
  char* encoded = nullptr;
  const size_t length = base64_encode(text.data(), text.size(), &encoded);
  std::string result(encoded ? encoded : "", encoded ? length : 0);
  free(encoded);
  return result;
}

std::string EncodeAndTag(const std::string& text) {
  return std::string(kMarker) + EncodeBase64(text) + kMarker;
}

std::string CreateHash(const std::string& text) {
  unsigned char digest[16];
  YMD5_CTX context;
  YMD5_Init(&context);
  YMD5_Update(&context, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  YMD5_Final(digest, &context);
  char hex[33];
  MD5_ToHexString(digest, hex);
  return hex;
}
