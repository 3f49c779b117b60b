#pragma once

// What the disk service's two halves share (DiskServer.cpp: the FUSE operations and the server's
// life; HeldRequests.cpp: the requests that wait for room on a full host disk).

#include "SecureBytes.h"
#include "service/DiskServer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkhold::diskimage {

// A request to the disk, kept while it waits for room or behind one that does. A request that need
// not wait goes through the same code, so it is answered just as a held one is.
struct DiskServer::Held {
    enum class Kind { write, read, sync, punch };
    Kind kind;
    fuse_req* req;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    int mode = 0;                   // of a punch
    std::vector<std::uint8_t> data; // a write's plaintext, wiped once answered

    Held(Kind k, fuse_req* r, std::uint64_t o, std::uint64_t l) : kind(k), req(r), offset(o), length(l) {}
    ~Held() { wipe(data.data(), data.size()); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool covers(std::uint64_t from, std::uint64_t size) const {
        return kind != Kind::sync && offset < from + size && from < offset + length;
    }
};

// The calling worker's read buffer, at least `size` bytes long; null when memory ran out.
std::uint8_t* readBuffer(std::size_t size);

} // namespace larkhold::diskimage
