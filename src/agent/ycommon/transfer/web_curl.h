// The libcurl back end of the transfers (HTTP, HTTPS, FTP), for the entries of web_transfer.cpp.
#pragma once

#include <stdint.h>

#include "transfer/location.h"
#include "transfer/web.h"

// Downloads `from` into destination through its part file (see DownloadUsingCurl in web.h).
// False on failure, with the result code telling why.
bool CurlDownload(const Location& from, const char* destination, const TransferOptions& o,
                  uint32_t* code);
// Uploads the local file source to `to`, gzip-compressed for the appliance. False on failure,
// with the result code telling why.
bool CurlUpload(const char* source, const Location& to, const TransferOptions& o, uint32_t* code);
