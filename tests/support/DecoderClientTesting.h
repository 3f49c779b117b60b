#pragma once

#include "SecureBytes.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <chrono>
#include <functional>

// What the tests of the decoders' clients on the GUI thread (PdfRenderer, PhotoDecoder) share.
namespace larkhold::test {

inline ByteView viewOf(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

// Runs the event loop, through which the clients hear from their processes, until `condition`
// holds; the ceiling is only for a hang.
inline bool answeredEventually(const std::function<bool()>& condition) {
    const QDeadlineTimer ceiling(std::chrono::seconds(120));
    while (!condition()) {
        if (ceiling.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace larkhold::test
