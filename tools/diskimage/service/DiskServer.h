#pragma once

#include "bandstore/BandStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct fuse_session;
struct fuse_req;

namespace larkhold::diskimage {

// Serves a BandStore as the single file "disk" in a private FUSE folder, for a loop device and the
// ext4 tools to work on. An attached image's
// service also offers two control files: "name" (write-only; closing it after writing a new
// volume name hands that name to the rename handler, whose result is what close() reports),
// "check" (opening it runs the check handler; reading it gives the report) and "write-out"
// (opening it runs the write-out handler, whose failure is what open() reports; reading it then
// gives the line "unwritten" when what failed to be written before was never written since, and
// "unseen" when the volume could not be reached to be synced).
class DiskServer {
public:
    using RenameHandler = std::function<int(const std::string&)>;
    // Checks the volume's file system; returns the report, or an empty text when it cannot now.
    using CheckHandler = std::function<std::string()>;
    // Writes out what the volume holds; 0, or kWrittenOut… flags (writes that failed earlier, and
    // were told then, never reached the disk; the volume was not where the service could sync it),
    // or -errno (-ENOSPC: the host disk is full).
    using WriteOutHandler = std::function<int()>;
    static constexpr int kWrittenOutButUnwritten = 1;
    static constexpr int kWrittenOutButUnseen = 2;

    explicit DiskServer(BandStore& store, RenameHandler onRename = {}, CheckHandler onCheck = {},
                        WriteOutHandler onWriteOut = {});
    ~DiskServer();
    DiskServer(const DiskServer&) = delete;
    DiskServer& operator=(const DiskServer&) = delete;

    // Mounts the folder (which must exist and be empty) and serves it from worker threads.
    void start(const std::string& folder);
    // Unmounts (lazily if something still holds the disk open), waits for the workers and flushes.
    void stop();
    // For a process about to end without stop(): the kernel ends the connection once the workers are
    // gone, even while a thread of this process still waits in the volume above the disk (for a
    // write only this server could answer). Otherwise that thread keeps the connection, and with it
    // the process, alive for good, and every sync on the machine waits for the volume.
    void letGoOfConnection();
    // Polls POLLERR once the connection has ended, before the workers have heard of it.
    int connectionFd() const;
    std::string diskPath() const { return folder_ + "/disk"; }

    BandStore& store() { return store_; }
    // Opens of the disk file that are not closed yet. A loop device holds the disk open for as
    // long as it exists, so the count falls to zero once the volume is unmounted and its loop
    // device is gone; the handler (called on a server thread) hears of each fall to zero.
    void onIdle(std::function<void()> handler);
    int openDisks();
    // Waits until nothing holds the disk open any more, or nothing can be served any more: the
    // connection ended, which a folder unmounted lazily does once its last file is closed, and
    // the close of that file is then never heard of. False when neither happened in time.
    bool waitUntilIdle(std::chrono::milliseconds patience);
    void diskOpened();
    void diskClosed();
    bool offersName() const { return static_cast<bool>(onRename_); }
    // The "name" file: opening starts a new name, writes fill it in, closing hands it over.
    void beginName();
    int writeName(const char* data, std::size_t size, std::uint64_t offset);
    int commitName();
    bool offersCheck() const { return static_cast<bool>(onCheck_); }
    int runCheck();
    int readReport(char* out, std::size_t size, std::uint64_t offset);
    bool offersWriteOut() const { return static_cast<bool>(onWriteOut_); }
    int runWriteOut();
    int readWriteOutReport(char* out, std::size_t size, std::uint64_t offset);

    // While on, a write to the disk that finds no room on the disk that holds the bands is held,
    // not failed: ext4 lets go of the pages of a write that failed, so an error would lose what it
    // had accepted, while a write answered later only keeps it waiting. Held writes are tried again
    // in order a few times a second, and answered once one gets through; reads, writes and hole
    // punches of what a held request covers, and syncs of the disk, wait behind them in order, the
    // others go on. Switched off, every held write fails (EIO) as a write lost for want of room,
    // and no write is held any more: for a stop that cannot wait for room.
    void holdWritesWithoutRoom(bool on);
    // Whether requests are held and the host disk still has no room for the first of them, tried
    // now.
    bool heldWithoutRoom();
    bool holdsRequests();

    // For the request handlers: each answers its request now, or holds it to answer later.
    void serveWrite(fuse_req* req, const std::uint8_t* data, std::size_t size, std::uint64_t offset);
    void serveRead(fuse_req* req, std::size_t size, std::uint64_t offset);
    void serveSync(fuse_req* req);
    void servePunch(fuse_req* req, int mode, std::uint64_t offset, std::uint64_t length);

    struct Held;

private:
    // Holds the request when holding is on and it must wait: it found no room (`failed`), or it
    // covers what a held request does. False when it is to be answered now.
    bool hold(std::unique_ptr<Held>& request, bool failed);
    // Tries the held requests in order, answering each that gets through; true when none is left.
    bool retryHeld();
    // The retry thread: a pass over the held requests every kRetryPause while any is held.
    void retryWhileHeld();
    void giveUpHeld();
    // The workers have stopped for good: the handler hears of it as of a fall to zero.
    void connectionEnded();

    BandStore& store_;
    RenameHandler onRename_;
    std::mutex nameMutex_;
    std::string name_;
    CheckHandler onCheck_;
    std::mutex reportMutex_;
    std::string report_;
    WriteOutHandler onWriteOut_;
    std::string writeOutReport_; // guarded by reportMutex_
    std::mutex openMutex_;
    std::condition_variable closed_;
    int openDisks_ = 0;
    bool ended_ = false; // the connection ended (guarded by openMutex_)
    std::function<void()> onIdle_;
    std::string folder_;
    struct fuse_session* session_ = nullptr;
    std::thread loop_;
    std::mutex heldMutex_;
    std::condition_variable heldWake_;
    std::deque<std::unique_ptr<Held>> held_;
    std::atomic<bool> anyHeld_ = false; // held_ is not empty: requests need not lock to tell
    bool holding_ = false;
    bool retriesEnded_ = false;
    std::thread retrier_;   // started at the first held request, for the service's life
    std::mutex retryMutex_; // one pass over the held requests at a time
};

// Throws ToolError with a clear message when this system cannot mount FUSE file systems.
void requireFuse();

} // namespace larkhold::diskimage
