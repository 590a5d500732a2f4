// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) into newly allocated buffers
// that the caller releases with free().
#pragma once

#include <stddef.h>

// Encodes `length` bytes of `data`; a length of 0 means `data` is a NUL-terminated text. Stores a
// NUL-terminated text in *result and returns its length (0 and an empty text for empty input).
// When the allocation fails *result stays untouched and the return is 0.
size_t base64_encode(const void* data, size_t length, char** result);

// Decodes the NUL-terminated `text` up to its first "=" (characters beyond the last whole group
// of four are ignored). Stores the decoded bytes plus one NUL (not counted) in *result and
// returns their number; returns 0 with *result untouched when nothing decodes. Characters
// outside the alphabet decode as zero bits; the decoder never leaves its buffers.
size_t base64_decode(const char* text, char** result);
