#pragma once
// The download engine: one thread of its own that fetches the queued files of the
// connected peers one at a time, and the few ways other threads steer it (wake it,
// queue a file again, stop a download).

#include <memory>
#include <mutex>
#include <string>

#include "net/download_sink.h"

namespace quorlin {

// Guards _check_files_to_download and download_id_to_break. A leaf lock: nothing
// else is locked or called while it is held. The store holds its own lock when it
// wakes the engine, so the order is store lock, then this one.
extern std::mutex lock_check_files_to_download;
// True while a turn over the queued files is wanted; true at start.
extern bool _check_files_to_download;
// The download whose stop was asked for; "" for none.
extern std::string& download_id_to_break;

// The one running download. Touched only by the engine's thread (or by a test
// that runs turns itself while no engine thread runs).
extern std::shared_ptr<zelk_output>& _current_download;

// Sets the flag under its lock, with the line "setting check files to " and 1 or 0;
// true also wakes the engine's thread at once.
void check_files_to_download(bool flag);
// Asks the engine for a turn: check_files_to_download(true). Never calls the store.
void resume_downloader();

// Starts the engine's thread, once; it runs until the program quits and is never
// joined. Files left "arrived" by an earlier run are queued again first.
void start_downloader();
// The engine thread's body: a turn whenever one is wanted, a wanted turn at least
// every 15 s while idle, and the close of every finished download at once.
void start_download_network_thread();

// Queues one file again: forgets a pending stop of its download, stores "queued"
// (its received count stays, so it resumes) and wakes the engine.
void add_download(const std::string& file_id, const std::string& download_id);
// Records a stop of that download, replacing any earlier one; the running download,
// if it is that one, ends at its next received bytes with "stopped by user".
void break_download_if_running(const std::string& download_id);
// Forgets a pending stop when it names that download.
void forget_download_break(const std::string& download_id);

// Makes the files that have arrived since the last call durable together (bytes,
// final names, folders), then records them "complete", tells the page and asks for
// one notice to their senders; returns once that is done. The engine calls it when
// nothing more is queued and before a large file; a full or old batch it hands to a
// thread of its own instead and fetches on meanwhile. Engine thread only.
void commit_received_files();

// One turn of the engine: closes a finished download (its count decides: the file
// is renamed into place and "complete" only when every announced byte is there),
// then, when nothing runs, starts the next queued file of the first connected
// sender that has one. Engine thread only.
void check_db_for_new_files_to_download();

}  // namespace quorlin
