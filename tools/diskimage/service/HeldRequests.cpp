// How the disk's writes, reads, syncs and hole punches are served while the host disk may be full:
// one that finds no room is held, not failed, and tried again until room is made or the service
// gives it up; what it covers waits behind it.

#define FUSE_USE_VERSION 312

#include "service/DiskServerParts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fuse3/fuse_lowlevel.h>
#include <linux/falloc.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace larkhold::diskimage {

// Held requests are tried again this often while any is held: a few times a second is soon enough
// after room is made, and costs nothing while nothing is held.
constexpr auto kRetryPause = std::chrono::milliseconds(250);

namespace {

// Writes zeros over [from, to), one sector's worth at a time.
int zeroRange(BandStore& store, std::uint64_t from, std::uint64_t to) {
    static const std::uint8_t zeros[kSectorSize] = {};
    while (from < to) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kSectorSize));
        if (long r = store.writeOrKeep(zeros, n, from); r < 0) {
            return static_cast<int>(r);
        }
        from += n;
    }
    return 0;
}

int fallocateDisk(BandStore& store, int mode, off_t offset, off_t length) {
    if (offset < 0 || length <= 0) {
        return -EINVAL;
    }
    auto start = static_cast<std::uint64_t>(offset);
    auto len = static_cast<std::uint64_t>(length);
    if (mode == 0 || mode == FALLOC_FL_KEEP_SIZE) {
        return start + len <= store.size() ? 0 : -ENOSPC; // the disk never changes its size
    }
    if (mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE)) {
        return -EOPNOTSUPP;
    }
    if (start >= store.size()) {
        return 0; // nothing of the disk lies there
    }
    // Pieces of sectors at either end are zeroed by writing; whole sectors become holes.
    const std::uint64_t end = std::min(start + len, store.size());
    const std::uint64_t innerStart = (start + kSectorSize - 1) / kSectorSize * kSectorSize;
    const std::uint64_t innerEnd = end / kSectorSize * kSectorSize;
    if (innerStart >= innerEnd) {
        return zeroRange(store, start, end); // no whole sector inside (up to two pieces of sectors)
    }
    if (int rc = zeroRange(store, start, innerStart); rc != 0) {
        return rc;
    }
    if (int rc = zeroRange(store, innerEnd, end); rc != 0) {
        return rc;
    }
    return store.discard(innerStart, innerEnd - innerStart);
}

// Whether a request for [offset, offset + size) must wait behind the held ones.
bool coveredBy(const std::deque<std::unique_ptr<DiskServer::Held>>& held, std::uint64_t offset, std::uint64_t size) {
    return std::any_of(held.begin(), held.end(), [&](const auto& h) { return h->covers(offset, size); });
}

// A result that leaves the request to be held: it found no room (a read needs none).
bool noRoom(const DiskServer::Held& h, long result) {
    return result == -ENOSPC && h.kind != DiskServer::Held::Kind::read;
}

long runHeld(BandStore& store, DiskServer::Held& h);

} // namespace

bool DiskServer::hold(std::unique_ptr<Held>& request, bool failed) {
    std::lock_guard lock(heldMutex_);
    if (!holding_ || (!failed && !coveredBy(held_, request->offset, request->length))) {
        return false;
    }
    if (!retrier_.joinable()) {
        try {
            retrier_ = std::thread([this] { retryWhileHeld(); });
        } catch (const std::system_error&) {
            return false; // nothing would try it again: it fails as it comes
        }
    }
    held_.push_back(std::move(request));
    anyHeld_ = true;
    store_.holdingKeptWrites(true);
    heldWake_.notify_all();
    return true;
}

void DiskServer::retryWhileHeld() {
    std::unique_lock lock(heldMutex_);
    for (;;) {
        heldWake_.wait(lock, [this] { return retriesEnded_ || !held_.empty(); });
        heldWake_.wait_for(lock, kRetryPause, [this] { return retriesEnded_; });
        if (retriesEnded_) {
            return;
        }
        lock.unlock();
        retryHeld();
        lock.lock();
    }
}

void DiskServer::serveWrite(fuse_req_t req, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    auto keep = [&] {
        auto h = std::make_unique<Held>(Held::Kind::write, req, offset, size);
        h->data.assign(data, data + size);
        return h;
    };
    // Only a write that lies on the disk is ever held: one past its end fails for good.
    const bool onDisk = offset < store_.size() && size <= store_.size() - offset;
    if (anyHeld_) {
        std::lock_guard lock(heldMutex_);
        if (holding_ && onDisk && coveredBy(held_, offset, size)) {
            std::unique_ptr<Held> h = keep();
            held_.push_back(std::move(h));
            return;
        }
    }
    const long n = store_.writeOrKeep(data, size, offset);
    if (n == -ENOSPC && onDisk) {
        if (std::unique_ptr<Held> h = keep(); hold(h, true)) {
            return;
        }
        store_.giveUpKeptWrite(offset, size);
    }
    if (n < 0) {
        fuse_reply_err(req, static_cast<int>(-n));
    } else {
        fuse_reply_write(req, static_cast<std::size_t>(n));
    }
}

void DiskServer::serveRead(fuse_req_t req, std::size_t size, std::uint64_t offset) {
    if (!anyHeld_) {
        Held now(Held::Kind::read, req, offset, size);
        runHeld(store_, now);
        return;
    }
    auto h = std::make_unique<Held>(Held::Kind::read, req, offset, size);
    if (!hold(h, false)) {
        runHeld(store_, *h);
    }
}

void DiskServer::serveSync(fuse_req_t req) {
    auto h = std::make_unique<Held>(Held::Kind::sync, req, 0, 0);
    if (anyHeld_) {
        std::lock_guard lock(heldMutex_);
        if (holding_ && !held_.empty()) {
            held_.push_back(std::move(h));
            return;
        }
    }
    // A flush the full host disk turns away (the band store's record) is held like a write: failing
    // it would have ext4 give up its journal while room may still come.
    if (noRoom(*h, runHeld(store_, *h)) && !hold(h, true)) {
        store_.giveUpKeptSync();
        fuse_reply_err(req, ENOSPC);
    }
}

void DiskServer::servePunch(fuse_req_t req, int mode, std::uint64_t offset, std::uint64_t length) {
    // Only a punch writes; an allocation past the end of the disk is refused for good.
    const bool punch = (mode & FALLOC_FL_PUNCH_HOLE) != 0;
    auto h = std::make_unique<Held>(Held::Kind::punch, req, offset, length);
    h->mode = mode;
    if (punch && anyHeld_ && hold(h, false)) {
        return;
    }
    const int rc = fallocateDisk(store_, mode, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (rc == -ENOSPC && punch) {
        if (hold(h, true)) {
            return;
        }
        store_.giveUpKeptWrite(offset, length);
    }
    fuse_reply_err(req, -rc);
}

namespace {

// Runs a request and answers it, except a write or punch that found no room (-ENOSPC), which is
// left for its caller to hold or give up.
long runHeld(BandStore& store, DiskServer::Held& h) {
    using Kind = DiskServer::Held::Kind;
    long r = 0;
    switch (h.kind) {
    case Kind::write:
        r = store.writeOrKeep(h.data.data(), h.data.size(), h.offset);
        break;
    case Kind::punch:
        r = fallocateDisk(store, h.mode, static_cast<off_t>(h.offset), static_cast<off_t>(h.length));
        break;
    case Kind::sync:
        r = store.syncOrKeep();
        break;
    case Kind::read: {
        std::uint8_t* buf = readBuffer(h.length);
        r = buf ? store.read(buf, h.length, h.offset) : -ENOMEM;
        if (r >= 0) {
            fuse_reply_buf(h.req, reinterpret_cast<const char*>(buf), static_cast<std::size_t>(r));
            return r;
        }
        break;
    }
    }
    if (noRoom(h, r)) {
        return r;
    }
    if (r < 0) {
        fuse_reply_err(h.req, static_cast<int>(-r));
    } else if (h.kind == Kind::write) {
        fuse_reply_write(h.req, static_cast<std::size_t>(r));
    } else {
        fuse_reply_err(h.req, 0);
    }
    return r;
}

} // namespace

bool DiskServer::retryHeld() {
    std::lock_guard pass(retryMutex_);
    for (;;) {
        Held* h = nullptr;
        {
            std::lock_guard lock(heldMutex_);
            if (held_.empty()) {
                return true;
            }
            h = held_.front().get(); // stays first: only this pass takes requests off
        }
        if (noRoom(*h, runHeld(store_, *h))) {
            return false;
        }
        std::unique_ptr<Held> done;
        std::lock_guard lock(heldMutex_);
        done = std::move(held_.front());
        held_.pop_front();
        if (held_.empty()) {
            anyHeld_ = false;
            store_.holdingKeptWrites(false, true);
        }
    }
}

void DiskServer::giveUpHeld() {
    {
        std::lock_guard lock(heldMutex_);
        holding_ = false;
    }
    std::lock_guard pass(retryMutex_);
    for (;;) {
        std::unique_ptr<Held> h;
        {
            std::lock_guard lock(heldMutex_);
            if (held_.empty()) {
                return;
            }
            h = std::move(held_.front());
            held_.pop_front();
            if (held_.empty()) {
                anyHeld_ = false;
                store_.holdingKeptWrites(false);
            }
        }
        if (noRoom(*h, runHeld(store_, *h))) {
            if (h->kind == Held::Kind::sync) {
                store_.giveUpKeptSync();
            } else {
                store_.giveUpKeptWrite(h->offset, h->length);
            }
            fuse_reply_err(h->req, EIO);
        }
    }
}

void DiskServer::holdWritesWithoutRoom(bool on) {
    if (on) {
        std::lock_guard lock(heldMutex_);
        holding_ = true;
    } else {
        giveUpHeld();
    }
}

bool DiskServer::heldWithoutRoom() {
    return holdsRequests() && !retryHeld();
}

bool DiskServer::holdsRequests() {
    std::lock_guard lock(heldMutex_);
    return !held_.empty();
}

} // namespace larkhold::diskimage
