#pragma once
// The download engine's wake-up: a flag that asks its thread for a turn over
// the queued files of the connected peers.

#include <mutex>

namespace quorlin {

// Guards _check_files_to_download. A leaf lock: nothing else is locked or
// called while it is held. The store holds its own lock when it wakes the
// engine, so the order is store lock, then this one.
extern std::mutex lock_check_files_to_download;
// True while a turn over the queued files is wanted; true at start.
extern bool _check_files_to_download;

// Sets the flag under its lock, with the line "setting check files to " and 1 or 0.
void check_files_to_download(bool flag);
// Asks the engine for a turn: check_files_to_download(true). Never calls the store.
void resume_downloader();

}  // namespace quorlin
