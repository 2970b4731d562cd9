#pragma once
// The download engine: one thread of its own that hands the queued files of the
// connected peers to a few lanes, each fetching one file at a time through a
// connection of its own, and the few ways other threads steer it (wake it, queue a
// file again, stop a download).

#include <cstddef>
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

// How many files are fetched at once: one file's request and its sender's work go on
// while another file's bytes are written here.
constexpr std::size_t download_lanes = 2;

// True while a download handed to a lane has not been closed yet. Engine thread
// only (or a test that runs turns itself while no engine thread runs).
bool downloads_running();
// The engine thread's wait between turns: until a turn can do something. That is a
// lane done with its file, a wanted turn (a file queued, a wake-up) while a lane is
// idle, the committer free for a waiting batch, the batch's age, the idle re-arm, or
// quitting (seen at the next of these). A wake-up while every lane is busy stays
// wanted and is served once a lane is done; while every lane runs one sender's
// files, a new wake-up also gets a turn that looks for other senders' files.
void wait_for_wanted_turn();

// Sets the flag under its lock, with the line "setting check files to " and 1 or 0;
// true also wakes the engine's thread at once.
void check_files_to_download(bool flag);
// Asks the engine for a turn: check_files_to_download(true). Never calls the store.
void resume_downloader();

// Starts the engine's thread, once; it runs until the program quits and is never
// joined. Files left "arrived" by an earlier run are queued again first.
void start_downloader();
// The engine thread's body: download_engine_pass until the program quits.
void start_download_network_thread();
// One pass of the engine's thread: a wanted turn at least every 15 s while nothing
// runs, a turn when one is wanted or a lane is done (the close of every finished
// download at once), else the waiting batch when it is due; then wait_for_wanted_turn.
// Engine thread only.
void download_engine_pass();

// Queues one file again: forgets a pending stop of its download, stores "queued"
// (its received count stays, so it resumes) and wakes the engine.
void add_download(const std::string& file_id, const std::string& download_id);
// Records a stop of that download, replacing any earlier one; every running file of
// that download ends at its next received bytes with "stopped by user". The stop is
// forgotten once no file of that download runs any more.
void break_download_if_running(const std::string& download_id);
// Forgets a pending stop when it names that download.
void forget_download_break(const std::string& download_id);

// Makes the files that have arrived since the last call durable together (bytes,
// final names, folders), then records them "complete", tells the page and asks for
// one notice to their senders; returns once that is done. The engine calls it when
// nothing more is queued; a full or old batch, or the batch once a lane finds
// nothing more to fetch, it hands to a thread of its own instead and fetches on
// meanwhile. Engine thread only.
void commit_received_files();
// The stop's part: from now on no batch is handed to the committer (its files stay
// "arrived", queued again at the next start), and the batch it is making durable is
// waited for, at most 10 s. Any thread.
void finish_commits_at_stop();

// One turn of the engine: closes the finished downloads (the count decides: a file
// is renamed into place and "complete" only when every announced byte is there),
// then hands the next queued files of the connected senders to the idle lanes.
// Engine thread only.
void check_db_for_new_files_to_download();

// Closes one finished download as a turn does: stores its count, and puts a whole
// file in the batch to be made durable, leaves one that gave way queued, or fails an
// incomplete one. Engine thread only.
void close_download(const std::shared_ptr<zelk_output>& done);

}  // namespace quorlin
