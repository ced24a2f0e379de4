#pragma once
// The release channel and the values that differ by channel. The running
// channel is read from the environment on every call; the compiled channel
// is fixed for this build. The guard that refuses a split between the two
// lives with the entry point (agent/channel.hpp).
#include <string>
#include <string_view>

namespace util {

inline constexpr const char* kCompiledChannel = "stable";

// "stable" or "dev": TARVIK_CHANNEL trimmed and lower-cased when it is one of
// those, else "stable".
std::string runtimeChannel();
bool isDevChannel();

// On dev: the name with "-dev" appended unless it already ends in "-dev".
std::string channelNodeName(std::string_view name);

// Values by channel (stable / dev).
std::string frontendAddr();         // "127.0.0.1:8088" / "127.0.0.1:18088"
std::string defaultSessiondAddr();  // "127.0.0.1:8099" / "127.0.0.1:18099"
std::string meshGuardAddr();        // "127.0.0.1:7766" / "127.0.0.1:17766"
std::string meshGuardPort();        // "7766" / "17766"
std::string sessiondPort();         // "8099" / "18099"
std::string lanPort();              // "7780" / "17780"
std::string adbForwardAddr();       // "127.0.0.1:15555" / "127.0.0.1:16555"
std::string serviceName();          // "TarvikPerimo" / "TarvikPerimoDev"
std::string serviceDisplayName();   // "Tarvik Perimo Agent" / "Tarvik Dev Agent"

}  // namespace util
