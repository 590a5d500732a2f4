// The base folder: what every other folder builds on and what needs nothing of the agent's own:
// text, fixed buffers and handles, the lock, Base64 and MD5, the agent's folder names (paths.h) and
// the opening of its own files where others can write (ownfile.h), whole writes (writeall.h).
// Nothing here logs; the log itself is built on it.
//
// Text and URL helpers on NUL-terminated byte strings. Builders return malloc'ed text that the
// caller frees with free(); in-place routines never make their buffer longer.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <string>
#include <vector>

bool IsSmbUrl(const char* text);
bool IsHttpOrHttpsUrl(const char* text);
void FormatPayloadForLog(char* buffer);
char* ReplaceNewline(char* text);
char* rtrim(char* text);
char* trim(char* text);
char* parsevar(const char* line, const char* name);
char* urlsanitize(const char* url);
char* urlencode(const char* text);
char* smartreplace(const char* text, const char* pattern, const char* replacement);

// Copies `src` into a buffer of `size` bytes, cut at size - 1 and always terminated.
// Returns false when the text had to be cut (or `size` is 0).
bool CopyCut(char* dst, size_t size, const char* src);
// snprintf into a fixed buffer; false when the result was cut or formatting failed.
bool FormatCut(char* dst, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// printf-style formatting into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringPrintfV(const char* format, va_list args);
// Thread-safe text of an error number.
std::string ErrnoText(int error);

// The pieces of `text` between occurrences of `separator`: consecutive separators give empty
// pieces, a leading one an empty first piece, a trailing one no empty last piece. An empty text
// gives no pieces; an empty separator gives the text as its only piece.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator);
