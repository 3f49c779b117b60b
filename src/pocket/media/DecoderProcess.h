#pragma once

#include "Confinement.h"
#include "SecureBytes.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/types.h>

// Starting and ending the decoder processes (Confinement.h) from the side that holds the keys.
namespace larkhold::decoder {

// A memory file holding the bytes, read from its start; -1 when the bytes are over `maxBytes` or no
// memory file could be made. The caller owns the descriptor.
int memoryFileOf(ByteView bytes, std::int64_t maxBytes);

// Starts `program` (a module file) on the memory file, which only that child inherits, with an
// empty environment, under `limits`; the caller's copy of the descriptor is closed. With `probe`
// the process only reports its confinement (Confinement.h).
void start(QProcess& process, const char* program, const confinement::Limits& limits, int fd, bool probe = false);

// Ends the process at once and reaps it.
void end(QProcess& process);

// The GUI thread's side of one decoder process at a time (PdfRenderer, PhotoDecoder): the process,
// the deadline of the answer awaited, and what it has written so far, which may hold decoded content.
class Conversation {
public:
    // `onLate` runs when an answer awaited does not come within `deadline`.
    Conversation(QObject* owner, std::chrono::milliseconds deadline, std::function<void()> onLate);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Starts `program` (as start() does) on the memory file `fd`, awaiting its first answer. It calls
    // `onOutput` as its output comes and `onEnd` once when it ends or cannot start, telling whether
    // it ended because it could not seal itself off.
    void start(const char* program, const confinement::Limits& limits, int fd, std::function<void()> onOutput,
               std::function<void(bool unconfined)> onEnd);
    // The next answer's deadline starts now; answered() stops it.
    void await();
    void answered();
    // Ends the process without a word to its callbacks and wipes what it wrote.
    void end();

    QProcess* process() const { return process_; }
    // What the process has written and the client has not yet taken; readOutput() adds what came.
    QByteArray& output() { return output_; }
    void readOutput();

private:
    QObject* owner_;
    const std::chrono::milliseconds deadline_;
    QTimer timer_;
    QProcess* process_ = nullptr;
    QByteArray output_;
};

// A decoder process that answers one request after another on its pipes, kept for as long as a
// run of them lasts (an import's photos): it pays for its start and its libraries once. Used by the
// one thread that waits for its answers; end() may come from any thread. No Qt object: whichever
// thread lets it go last ends it.
class ServingDecoder {
public:
    // Starts `program` (a module file) as `program MODE --limits MIB SECONDS 0`, with an empty
    // environment and the pipes as its stdin and stdout; stderr goes nowhere. With `probe` the
    // process only reports its confinement (Confinement.h).
    ServingDecoder(const char* program, const char* mode, const confinement::Limits& limits, bool probe = false);
    ~ServingDecoder();
    ServingDecoder(const ServingDecoder&) = delete;
    ServingDecoder& operator=(const ServingDecoder&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t processId() const { return pid_; }
    // False once the process is gone, the deadline has passed or the pipe broke; the process is
    // then of no more use.
    bool send(const char* data, std::size_t size, const QDeadlineTimer& until);
    // One line, without its end; at most `maxLength` bytes.
    bool readLine(QByteArray& line, qsizetype maxLength, const QDeadlineTimer& until);
    bool read(char* into, std::size_t size, const QDeadlineTimer& until);
    // Ends the process at once; from any thread.
    void end();

private:
    bool wait(int fd, short events, const QDeadlineTimer& until);
    void reap();

    std::mutex mutex_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    // What was read past the last line asked for; it may hold decoded content.
    QByteArray pending_;
};

// Whether the first line a decoder wrote says it could not seal itself off.
inline bool saysUnconfined(const QByteArray& line) {
    return line == confinement::kUnconfinedLine;
}

} // namespace larkhold::decoder
