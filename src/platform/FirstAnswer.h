#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace larkhold {

// A future that takes the first answer given through `give` and drops every later one; `give` may be
// called from any thread, and tells whether its answer was the one taken. Whatever races a deadline against work that may hang (a look at a file, a
// call into the keyring) gives both through this.
template <typename Result> struct FirstAnswer {
    QFuture<Result> future;
    std::function<bool(Result)> give;
};

template <typename Result> FirstAnswer<Result> firstAnswer() {
    struct Answer {
        std::mutex mutex;
        bool given = false;
        QPromise<Result> promise;
    };
    auto answer = std::make_shared<Answer>();
    QFuture<Result> future = answer->promise.future();
    answer->promise.start();
    return {future, [answer](Result result) {
                const std::lock_guard lock(answer->mutex);
                if (std::exchange(answer->given, true))
                    return false;
                answer->promise.addResult(std::move(result));
                answer->promise.finish();
                return true;
            }};
}

// Gives `late` through `give` once `deadline` has passed, timed by the application's event loop; asked on
// the application's thread, the timer stops when `answered` finishes first, so that work that answered
// in time wakes nobody when its deadline would have come. Without an application there is no deadline.
template <typename Result>
void giveLateAt(const QFuture<Result>& answered, std::chrono::milliseconds deadline,
                std::type_identity_t<std::function<void(Result)>> give, std::type_identity_t<Result> late) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() != app->thread()) {
        QTimer::singleShot(deadline, app, [give = std::move(give), late = std::move(late)] { give(late); });
        return;
    }
    auto* timer = new QTimer(app);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, give = std::move(give), late = std::move(late)] {
                         give(late);
                         timer->deleteLater();
                     });
    timer->start(deadline);
    auto* watcher = new QFutureWatcher<Result>(timer);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, timer, [timer] {
        timer->stop();
        timer->deleteLater();
    });
    watcher->setFuture(answered);
}

} // namespace larkhold
