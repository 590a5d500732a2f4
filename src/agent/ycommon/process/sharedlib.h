// Thin wrappers over the dynamic loader for plugin libraries. Each failure is logged with the
// loader's own text; a null argument gives null (or 0) without a call.
#pragma once

// dlopen with immediate binding: a library with unresolved symbols fails here, not at the first
// call into it.
void* LoadSharedLib(const char* path);
void* GetSharedLibFunc(void* library, const char* symbol);
// 1 when the library was closed.
int FreeSharedLib(void* library);
