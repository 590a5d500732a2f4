// The machine identifier (yuid) and its file yuid.txt, and the operating system's name.
#pragma once

constexpr int kYuidSize = 40;
constexpr int kYuidHeaderSize = 60;

bool CreateYuid(char* buffer);  // buffer of kYuidSize bytes
bool GetYuid(char* buffer);     // buffer of at least kYuidSize bytes
bool SaveYuid(const char* id);
bool GetYuidHeader(char* buffer);  // buffer of kYuidHeaderSize bytes: "YUID: <id>"
char* GetOsName();                 // newly allocated, caller frees
char* GetOsVersion();              // newly allocated, caller frees
