// The platform part of the process launcher: turns the client's settings into one run of the
// agent's process runner (yrun.h) and its outcome into the launch result. Redirection and the
// working directory are applied inside the child, so the agent's own standard streams and
// current directory never change, whatever other threads do meanwhile.
#pragma once

#include <stdint.h>

#include <string>

class YLaunchClient;
struct LaunchIdentity;

class YLaunchClientImpl {
 public:
  explicit YLaunchClientImpl(YLaunchClient* owner) : owner_(owner) {}
  virtual ~YLaunchClientImpl() = default;
  YLaunchClientImpl(const YLaunchClientImpl&) = delete;
  YLaunchClientImpl& operator=(const YLaunchClientImpl&) = delete;

  // Runs `command` with `arguments` as the owner's settings say; see YLaunchClient::Launch.
  // With an identity the child takes that user's ids and environment before it executes.
  int32_t Launch(const std::string& command, const std::string& arguments,
                 const LaunchIdentity* identity = nullptr);

 private:
  YLaunchClient* owner_;
};
