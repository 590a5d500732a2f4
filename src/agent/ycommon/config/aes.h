// Protected values: "!ENC!" + Base64 of an AES-128-ECB ciphertext + "!ENC!", embedded anywhere
// in a text (an SMB URL, a password). The key is folded from the pass phrase setting
// "aespassphrase" the way the appliance folds it. Plaintexts are never logged.
#pragma once

#include <stddef.h>

#include <string>

// Sets *result to a newly allocated copy of `text` (caller frees) in which every complete
// protected value is replaced by its plaintext, decrypted with the configured pass phrase. A
// value that fails to decrypt is replaced by what was decrypted before the failure (usually
// nothing); an opening marker without a closing one is kept as it stands. Always returns 0.
int ScanBase64DecodeAndDecrypt(const char* text, char** result);

// Decrypts one value (the Base64 text between the markers). Sets *plaintext to a newly
// allocated, terminated text (also on a decryption failure, holding the part decrypted before
// it) and returns true on success. False without allocating when an argument is null.
bool Base64DecodeAndDecrypt(const char* value, const char* passPhrase, char** plaintext);

// Allocates a zero-filled key of bits/8 + 1 bytes into *key (caller frees) and XORs each
// pass phrase byte into key byte (position mod bits/8). False when bits is not a positive
// multiple of 8 or the allocation fails.
bool GetMysqlKeyBytes(const char* passPhrase, int bits, unsigned char** key);

// AES-128-ECB decryption with PKCS#7 padding of `length` bytes, appended block by block into
// `output`, which must have room for length + 16 bytes. *written (when not null) receives the
// number of plaintext bytes stored, also after a failure.
bool EVPAesDecryptEx(const unsigned char* ciphertext, size_t length, const unsigned char* key,
                     unsigned char* output, size_t* written = nullptr);

// "!ENC!" + Base64 of `text` + "!ENC!" (encoded only, not encrypted).
std::string EncodeAndTag(const std::string& text);
// Base64 of the bytes of `text`.
std::string EncodeBase64(const std::string& text);
// Lower-case hex MD5 of the bytes of `text`; empty only when no digest could be made.
std::string CreateHash(const std::string& text);
