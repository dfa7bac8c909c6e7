#pragma once

// Values fixed when the executable is built (see cmake/BuildInfo.cmake).
namespace velmor::build {

extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kBuiltAt;
extern const char* const kPlatform;  // "linux/amd64", "darwin/arm64", ...
extern const char* const kSiteAI;
extern const char* const kSiteCN;
extern const char* const kDevExample;
extern const char* const kDevExampleCN;
extern const char* const kGoogleClientID;
extern const char* const kGoogleClientSecret;

}  // namespace velmor::build
