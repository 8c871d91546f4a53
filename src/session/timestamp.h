// A moment as RFC 3339 in UTC with milliseconds ("2026-12-10T13:45:07.250Z"), worked out here from the
// days since 1970: the C library's calendar functions are not all thread-safe, and sessions run on many
// threads at once.
#pragma once

#include <chrono>
#include <string>

std::string rfc3339_utc(std::chrono::system_clock::time_point when);
