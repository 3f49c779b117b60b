#pragma once

// How a decoder helper starts, and what it reads and writes once it is confined: its input from the
// memory file it was handed or from stdin, its answers on standard output. Nothing else is open to it.

#include "Confinement.h"
#include "DumpProtection.h"

#include <QByteArray>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <unistd.h>

namespace larkhold::helperpipe {

inline bool writeAll(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

inline bool writeLine(const QByteArray& line) {
    return writeAll(line.constData(), std::size_t(line.size())) && writeAll("\n", 1);
}

// The whole input, or nothing when it is larger than the helper may take.
inline QByteArray readInput(int fd, qsizetype maxBytes) {
    QByteArray bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (bytes.size() + n > maxBytes) {
            ::close(fd);
            return {};
        }
        bytes.append(buffer, n);
    }
    ::close(fd);
    return bytes;
}

// Fills `into` from stdin; false at its end or on an error.
inline bool readExactly(char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(STDIN_FILENO, into, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        size -= std::size_t(n);
    }
    return true;
}

// One line of stdin without its end, at most `maxLength` bytes; nothing at the end of stdin.
inline std::optional<QByteArray> readCommand(qsizetype maxLength) {
    QByteArray command;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return command.isEmpty() ? std::nullopt : std::optional<QByteArray>(command);
        if (c == '\n' || command.size() >= maxLength)
            return command;
        command += c;
    }
}

// The start of every decoder: kept out of core dumps (what it reads is decrypted vault content), its
// command line read, sealed off with `prepare` run first (confinement::confine), and a probe
// answered. The arguments to go on with, or nothing and the code to end with.
inline std::optional<confinement::Arguments> startSealedOff(int argc, char** argv, const std::function<void()>& prepare,
                                                            int& exitCode) {
    protectProcessFromDumps();
    confinement::Arguments arguments;
    if (!confinement::parseArguments(argc, argv, arguments)) {
        exitCode = 2;
        return std::nullopt;
    }
    if (!confinement::confine(arguments.limits, {arguments.fd}, prepare)) {
        writeLine(confinement::kUnconfinedLine);
        exitCode = confinement::kUnconfinedExitCode;
        return std::nullopt;
    }
    if (arguments.probe) {
        confinement::probe(arguments.fd);
        exitCode = 0;
        return std::nullopt;
    }
    return arguments;
}

} // namespace larkhold::helperpipe
