// MD5 message digests (RFC 1321) and their lower-case hexadecimal form.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct YMD5_CTX {
  uint32_t state[4];
  uint32_t count[2];  // message length in bits, low word first
  unsigned char buffer[64];
};

void YMD5_Init(YMD5_CTX* context);
void YMD5_Update(YMD5_CTX* context, const unsigned char* input, size_t length);
// Writes the 16-byte digest and clears the whole context.
void YMD5_Final(unsigned char digest[16], YMD5_CTX* context);
// Runs one 64-byte block through the compression function.
void YMD5_Transform(uint32_t state[4], const unsigned char block[64]);

// Digest of the bytes of the NUL-terminated `text` (a null text counts as empty) into `digest`,
// which is zero-filled first. Always true.
bool MD5_String(const char* text, unsigned char digest[16]);
// 32 characters from "0123456789abcdef", high half of each byte first, then a NUL.
void MD5_ToHexString(const unsigned char digest[16], char hex[33]);
