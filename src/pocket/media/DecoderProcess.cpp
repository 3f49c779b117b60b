/*
 * Starts the decoder helpers and talks to them from the side that holds the keys, in two ways. For
 * one decode, memoryFileOf() puts the bytes in a memory file, start() runs the helper through
 * QProcess with that descriptor's number on its command line, and Conversation drives it from the
 * GUI thread with a single-shot timer as its answer deadline. For a run of requests,
 * ServingDecoder forks the helper itself and trades requests and answers over two non-blocking
 * pipes, each read or write first polled against a QDeadlineTimer. Its end() may come from another
 * thread, so the pid is only touched under its mutex.
 */
#include "DecoderProcess.h"

#include "ModuleFile.h"
#include "PhotoDecodeProtocol.h"

#include <QProcessEnvironment>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace larkhold::photodecode {

namespace {
confinement::Limits limitsForTesting{};
}

confinement::Limits limits() {
    // The test limits apply only while their addressSpaceBytes is non-zero; setting limits with
    // zero address space goes back to kLimits.
    return limitsForTesting.addressSpaceBytes ? limitsForTesting : kLimits;
}

void setLimitsForTesting(const confinement::Limits& limits) {
    limitsForTesting = limits;
}

} // namespace larkhold::photodecode

namespace larkhold::decoder {

namespace {

std::string mebibytes(const confinement::Limits& limits) {
    // Rounds up to whole mebibytes: 1,572,864 bytes (1.5 MiB) plus 1,048,575, shifted right by 20,
    // gives 2.
    return std::to_string((limits.addressSpaceBytes + (1 << 20) - 1) >> 20);
}

void closeIfOpen(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

int memoryFileOf(ByteView bytes, std::int64_t maxBytes) {
    // Checked before anything is made, so an oversized input costs no descriptor.
    if (std::int64_t(bytes.size()) > maxBytes)
        return -1;
    const int fd = ::memfd_create("larkhold-decode", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is taken as failure, which keeps the loop from spinning forever.
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += std::size_t(n);
    }
    // The child reads from the descriptor's current offset, which the writes left at the end.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void start(QProcess& process, const char* program, const confinement::Limits& limits, int fd, bool probe) {
    process.setProgram(QString::fromStdString(moduleFile(program)));
    QStringList arguments;
    if (probe)
        arguments << QString::fromLatin1(confinement::kProbeOption);
    // The child sees `[probe] --limits MIB SECONDS FD`. The descriptor keeps its number across
    // exec, so that number is passed as it stands.
    arguments << QString::fromLatin1(confinement::kLimitsOption) << QString::fromStdString(mebibytes(limits))
              << QString::number(limits.cpuSeconds) << QString::number(fd);
    process.setArguments(arguments);
    // Not even the session's variables: the display, the session bus, the home folder.
    process.setProcessEnvironment(QProcessEnvironment());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Runs in the child between fork and exec. Clearing close-on-exec lets only this child keep
    // the memory file.
    process.setChildProcessModifier([fd] {
        ::fcntl(fd, F_SETFD, 0);
        // A decoder outliving this process would hold decrypted bytes for nothing.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    // The child holds its own copy by now, so the caller's copy is closed even when the start
    // fails.
    process.start();
    ::close(fd);
}

void end(QProcess& process) {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        // Waits so the killed process is reaped before this returns.
        process.waitForFinished();
    }
}

Conversation::Conversation(QObject* owner, std::chrono::milliseconds deadline, std::function<void()> onLate)
    : owner_(owner), deadline_(deadline) {
    timer_.setSingleShot(true);
    // With `owner` as context, `onLate` runs in the owner's thread and is dropped with it.
    QObject::connect(&timer_, &QTimer::timeout, owner, std::move(onLate));
}

Conversation::~Conversation() {
    end();
}

void Conversation::start(const char* program, const confinement::Limits& limits, int fd, std::function<void()> onOutput,
                         std::function<void(bool unconfined)> onEnd) {
    // At most one process at a time; any earlier one is ended silently before the new one's
    // deadline starts.
    end();
    await();
    process_ = new QProcess(owner_);
    QObject::connect(process_, &QProcess::readyReadStandardOutput, owner_, std::move(onOutput));
    QObject::connect(process_, &QProcess::finished, owner_, [onEnd](int code, QProcess::ExitStatus status) {
        // A crash or any other exit code reports false.
        onEnd(status == QProcess::NormalExit && code == confinement::kUnconfinedExitCode);
    });
    QObject::connect(process_, &QProcess::errorOccurred, owner_, [onEnd](QProcess::ProcessError error) {
        // When a process fails to start, no finished signal comes, so this is the only route to
        // `onEnd`; other errors are followed by finished.
        if (error == QProcess::FailedToStart)
            onEnd(false);
    });
    decoder::start(*process_, program, limits, fd);
}

void Conversation::await() {
    timer_.start(deadline_);
}

void Conversation::answered() {
    timer_.stop();
}

void Conversation::end() {
    timer_.stop();
    if (process_) {
        // Disconnecting before the kill keeps the finished signal the kill causes from reaching
        // `onEnd`.
        process_->disconnect(owner_);
        decoder::end(*process_);
        // Later: this may run inside one of the process's own signals.
        process_->deleteLater();
        process_ = nullptr;
    }
    if (!output_.isEmpty())
        wipe(output_.data(), std::size_t(output_.size()));
    output_.clear();
}

void Conversation::readOutput() {
    if (process_)
        output_ += process_->readAllStandardOutput();
}

} // namespace larkhold::decoder

namespace larkhold::decoder {

ServingDecoder::ServingDecoder(const char* program, const char* mode, const confinement::Limits& limits, bool probe) {
    // Everything the child needs is made before the fork: after it, in a process of many threads,
    // the child may only make plain system calls.
    const std::string path = moduleFile(program);
    std::vector<std::string> words{path, mode};
    if (probe)
        words.emplace_back(confinement::kProbeOption);
    // The trailing "0" names the descriptor the helper reads, which becomes the request pipe once
    // it is dup2'd onto stdin.
    for (std::string word : {std::string(confinement::kLimitsOption), mebibytes(limits),
                             std::to_string(limits.cpuSeconds), std::string("0")})
        words.push_back(std::move(word));
    std::vector<char*> argv;
    // `argv` points into `words`, which lives until this constructor returns, past the execve.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    char* environment[] = {nullptr};
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // On any failure everything opened is closed and `pid_` stays -1, so started() reports false.
    if (nowhere < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        for (int fd : {nowhere, in[0], in[1], out[0], out[1]})
            closeIfOpen(fd);
        return;
    }
    // A decoder that ends while a request is written must not end this process with SIGPIPE; the
    // write fails instead. QProcess does the same on its first start.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
    const pid_t parent = ::getpid();
    // The parent's pid is taken before the fork so the child can tell whether it was orphaned
    // before its death signal was set.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(nowhere, STDERR_FILENO);
        // The child inherits the forking thread's signal mask; the helper starts with none
        // blocked.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A decoder outliving this process would hold decrypted bytes for nothing.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl, the death signal will never come, so the child leaves
        // at once.
        if (::getppid() != parent)
            ::_exit(127);
        ::execve(path.c_str(), argv.data(), environment);
        ::_exit(127);
    }
    ::close(nowhere);
    ::close(in[0]);
    ::close(out[1]);
    // With the fork failed, the parent's ends of the pipes are closed too and the object stays
    // unstarted.
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    pid_ = pid;
    toChild_ = in[1];
    // Both ends are non-blocking, so a read or write never outlasts its deadline once wait() has
    // polled.
    fromChild_ = out[0];
    ::fcntl(toChild_, F_SETFL, O_NONBLOCK);
    ::fcntl(fromChild_, F_SETFL, O_NONBLOCK);
}

ServingDecoder::~ServingDecoder() {
    // Killed, then reaped, and only then are the pipes closed and the leftover output wiped.
    end();
    reap();
    closeIfOpen(toChild_);
    closeIfOpen(fromChild_);
    if (!pending_.isEmpty())
        wipe(pending_.data(), std::size_t(pending_.size()));
}

void ServingDecoder::end() {
    const std::lock_guard lock(mutex_);
    // The mutex keeps reap() from clearing `pid_` in between, so a pid the system has already
    // reused is never signalled.
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

void ServingDecoder::reap() {
    const std::lock_guard lock(mutex_);
    if (pid_ <= 0)
        return;
    // Blocks until the process is gone; the destructor calls this only after end() has sent
    // SIGKILL.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool ServingDecoder::wait(int fd, short events, const QDeadlineTimer& until) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const qint64 left = until.remainingTime();
        // Zero means the deadline has passed; a negative value means no deadline, which becomes
        // poll's -1.
        if (left == 0)
            return false;
        // The wait is capped at 2^30 ms so it fits poll's int.
        const int n = ::poll(&entry, 1, left < 0 ? -1 : int(std::min<qint64>(left, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        // A closed pipe is also an answer: the read or write then says so.
        return n > 0;
    }
}

bool ServingDecoder::send(const char* data, std::size_t size, const QDeadlineTimer& until) {
    while (size > 0) {
        if (toChild_ < 0 || !wait(toChild_, POLLOUT, until))
            return false;
        const ssize_t n = ::write(toChild_, data, size);
        // EAGAIN can still come after POLLOUT, when the pipe has room for less than asked.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool ServingDecoder::readLine(QByteArray& line, qsizetype maxLength, const QDeadlineTimer& until) {
    for (;;) {
        // Lines already buffered are served before anything more is read.
        const qsizetype end = pending_.indexOf('\n');
        if (end >= 0) {
            line = pending_.left(end);
            pending_.remove(0, end + 1);
            return true;
        }
        // More than `maxLength` bytes with no line end fails rather than growing without bound.
        if (pending_.size() > maxLength || fromChild_ < 0 || !wait(fromChild_, POLLIN, until))
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        pending_.append(buffer, n);
    }
}

bool ServingDecoder::read(char* into, std::size_t size, const QDeadlineTimer& until) {
    // Bytes already buffered come first. They are wiped in `pending_` before remove(), which may
    // leave them in its storage.
    const std::size_t buffered = std::min(size, std::size_t(pending_.size()));
    std::memcpy(into, pending_.constData(), buffered);
    wipe(pending_.data(), buffered);
    pending_.remove(0, qsizetype(buffered));
    into += buffered;
    size -= buffered;
    while (size > 0) {
        if (fromChild_ < 0 || !wait(fromChild_, POLLIN, until))
            return false;
        // The rest goes straight into the caller's buffer, with no copy in `pending_`.
        const ssize_t n = ::read(fromChild_, into, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        into += n;
        size -= std::size_t(n);
    }
    return true;
}

} // namespace larkhold::decoder
