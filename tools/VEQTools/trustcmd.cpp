#include "trustcmd.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "safefile.h"
#include "trust.h"
#include "veqconfig.h"
#include "yhostname.h"
#include "ylog.h"

namespace {

constexpr size_t kCaBundleMax = 1024 * 1024;

int TrustUsage() {
  fprintf(stderr,
          "usage: VEQTools trust                         lists the pinned keys\n"
          "       VEQTools trust pin [<host>] sha256//<base64>[;sha256//<base64>]\n"
          "                                              enrols the appliance's key (the\n"
          "                                              configured host when none is named)\n"
          "       VEQTools trust forget <host>           removes the host's pins\n"
          "       VEQTools trust ca <file>               installs a CA bundle as cacert.pem and\n"
          "                                              turns verifyssl and sslrequired on\n");
  return 2;
}

std::string TimeText(long long when) {
  time_t t = static_cast<time_t>(when);
  struct tm tm;
  char text[32] = "?";
  if (gmtime_r(&t, &tm)) strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &tm);
  return text;
}

int List() {
  std::vector<TrustEntry> entries;
  if (!TrustLoad(&entries)) {
    fprintf(stderr, "VEQTools: %s cannot be read; see the log\n", TrustFilePath().c_str());
    return 1;
  }
  if (entries.empty()) {
    printf("no pins: the first TLS contact of each appliance host is pinned\n");
    return 0;
  }
  printf("%-24s %-5s %-52s %-21s %s\n", "HOST", "FOR", "PIN", "SINCE", "HOW");
  for (const TrustEntry& e : entries) {
    printf("%-24s %-5s %-52s %-21s %s\n", e.host.c_str(),
           e.service == "*" ? "both" : e.service.c_str(),
           e.pin == "-" ? "(at first contact)" : e.pin.c_str(), TimeText(e.when).c_str(),
           e.how.c_str());
  }
  return 0;
}

int Pin(const char* host, const char* pin) {
  if (!IsAcceptableHostName(host)) {
    fprintf(stderr, "VEQTools: '%s' is not a host name\n", host);
    return 1;
  }
  if (!IsValidPin(pin)) {
    fprintf(stderr, "VEQTools: '%s' is not a pin: sha256// and the Base64 of 32 bytes\n", pin);
    return 1;
  }
  std::vector<TrustEntry> entries;
  if (!TrustLoad(&entries)) return 1;
  std::vector<TrustEntry> kept;
  for (TrustEntry& e : entries)
    if (e.host != host) kept.push_back(std::move(e));
  kept.push_back({host, "*", pin, static_cast<long long>(time(nullptr)), "enrolled"});
  if (!TrustSave(kept)) return 1;
  LogMsgEx(&g_ls, LOG_FILE, "VEQTools", "VEQTools trust: %s enrolled with %s", host, pin);
  printf("%s enrolled with %s\n", host, pin);
  return 0;
}

int Forget(const char* host) {
  std::vector<TrustEntry> entries;
  if (!TrustLoad(&entries)) return 1;
  std::vector<TrustEntry> kept;
  for (TrustEntry& e : entries)
    if (e.host != host) kept.push_back(std::move(e));
  if (kept.size() == entries.size()) {
    fprintf(stderr, "VEQTools: no pin for %s\n", host);
    return 1;
  }
  if (!TrustSave(kept)) return 1;
  LogMsgEx(&g_ls, LOG_FILE, "VEQTools", "VEQTools trust: pins of %s removed", host);
  printf("pins of %s removed\n", host);
  return 0;
}

// The number of certificates in a PEM bundle; 0 when it holds none or anything unreadable.
int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  return count;
}

int InstallCa(const char* file) {
  std::string pem;
  if (!SafeReadFile(file, kCaBundleMax, &pem, "VEQTools trust ca")) {
    fprintf(stderr, "VEQTools: cannot read %s (a regular file of at most %zu bytes)\n", file,
            kCaBundleMax);
    return 1;
  }
  int count = CountCertificates(pem);
  if (count == 0) {
    fprintf(stderr, "VEQTools: %s holds no PEM certificate\n", file);
    return 1;
  }
  std::string target = ConfigCACertFile();
  FileReplacer out;
  if (!out.Open(target.c_str(), 0644, "VEQTools trust ca") || !out.Write(pem) || !out.Commit())
    return 1;
  if (!ConfigSaveAtomicNew("verifyssl", "true", true) ||
      !ConfigSaveAtomicNew("sslrequired", "true", true)) {
    fprintf(stderr, "VEQTools: could not turn verifyssl and sslrequired on; see the log\n");
    return 1;
  }
  LogMsgEx(&g_ls, LOG_FILE, "VEQTools",
           "VEQTools trust: %d CA certificates installed as %s; verifyssl and sslrequired on",
           count, target.c_str());
  printf("%d CA certificates installed as %s; verifyssl and sslrequired on\n", count,
         target.c_str());
  return 0;
}

// The host veq.conf names, else the default; read without loading the configuration, which
// would write its files.
std::string ConfiguredHost() {
  std::string text;
  std::string path = ConfigMainPath();
  if (SafeReadFile(path.c_str(), kCaBundleMax, &text, "VEQTools trust")) {
    size_t at = text.rfind("\nhost=");
    size_t start = text.compare(0, 5, "host=") == 0 && at == std::string::npos ? 5
                   : at == std::string::npos                                   ? std::string::npos
                                                                               : at + 6;
    if (start != std::string::npos) {
      std::string host = text.substr(start, text.find('\n', start) - start);
      host.erase(0, host.find_first_not_of(" \t"));
      host.erase(host.find_last_not_of(" \t\r") + 1);
      return host;
    }
  }
  return ConfigGetString("host");
}

}  // namespace

int TrustCommand(int argc, char** argv) {
  ConfigSetDefaults();
  if (argc == 2) return List();
  const char* what = argv[2];
  if (strcmp(what, "pin") == 0 && argc == 5) return Pin(argv[3], argv[4]);
  if (strcmp(what, "pin") == 0 && argc == 4) return Pin(ConfiguredHost().c_str(), argv[3]);
  if (strcmp(what, "forget") == 0 && argc == 4) return Forget(argv[3]);
  if (strcmp(what, "ca") == 0 && argc == 4) return InstallCa(argv[3]);
  return TrustUsage();
}
