#pragma once
// The status words of the system. Each unit that includes this header gets its own
// copies, built before any other object of the unit, so static initialisers may read them.

#include <string>

namespace quorlin {

static const std::string STATUS_ACTIVE = "active";
static const std::string STATUS_DOWNLOADING = "downloading";
static const std::string STATUS_QUEUED = "queued";
static const std::string STATUS_BLOCKED = "blocked";
static const std::string STATUS_UNKNOWN = "unknown";
static const std::string STATUS_DISCONNECTED = "disconnected";
static const std::string STATUS_UPLOADED = "uploaded";
static const std::string STATUS_DOWNLOADED = "downloaded";
static const std::string STATUS_UNCONFIRMED = "unconfirmed";

}  // namespace quorlin
