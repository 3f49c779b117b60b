#pragma once

#include "FirstAnswer.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QDir>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace larkhold {

// A look on a thread of its own whose answer a coroutine can await; the thread finishes the future. The
// thread is never waited for: a call stuck in the kernel on a dead network share holds only that thread,
// never the GUI, a shared pool or the process's exit. `look` must own everything it touches.
template <typename Result> QFuture<Result> lookInThread(std::function<Result()> look) {
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    std::thread([promise, look = std::move(look)] {
        promise->addResult(look());
        promise->finish();
    }).detach();
    return future;
}

// As above, but the future gets `late` if the look has not answered within `deadline` (timed by the
// application's event loop); a later answer is then dropped.
template <typename Result>
QFuture<Result> lookInThread(std::function<Result()> look, std::chrono::milliseconds deadline, Result late) {
    FirstAnswer<Result> answer = firstAnswer<Result>();
    giveLateAt(answer.future, deadline, answer.give, std::move(late));
    std::thread([give = answer.give, look = std::move(look)] { give(look()); }).detach();
    return answer.future;
}

// The answer of `work` (a coroutine that may wait on a disk that stopped answering), or `late` if it has
// not come within `deadline`; a later answer is dropped. The work is left to itself once late.
template <typename Result, typename Given>
QFuture<Result> answerInTime(QCoro::Task<Given> work, std::chrono::milliseconds deadline, Result late) {
    FirstAnswer<Result> answer = firstAnswer<Result>();
    giveLateAt(answer.future, deadline, answer.give, std::move(late));
    // A free coroutine, holding only the work and `give`: nothing of the asker is reached once late.
    [](QCoro::Task<Given> working, std::function<void(Result)> give) -> QCoro::Task<> {
        give(Result(co_await working));
    }(std::move(work), answer.give);
    return answer.future;
}

// Hands the answer of `future` to `then` on `context`'s thread, as long as `context` lives.
template <typename Result> void answerTo(QObject* context, const QFuture<Result>& future, std::function<void(Result)> then) {
    // One watcher per answer, owned by the context: it goes with the context, or once its answer came.
    auto* watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, watcher, [watcher, then = std::move(then)] {
        watcher->deleteLater();
        then(watcher->result());
    });
    watcher->setFuture(future);
}

// Runs `look` (a stat, an existence check) on a thread of its own, as lookInThread, and hands its result to
// `then` on `context`'s thread, as long as `context` lives: for code that is not a coroutine.
template <typename Result>
void lookOffThread(QObject* context, std::function<Result()> look, std::function<void(Result)> then) {
    answerTo(context, lookInThread<Result>(std::move(look)), std::move(then));
}

// As above, but `then` gets `late` if the look has not answered within `deadline`; a later answer
// is then dropped.
template <typename Result>
void lookOffThread(QObject* context, std::function<Result()> look, std::chrono::milliseconds deadline, Result late,
                   std::function<void(Result)> then) {
    answerTo(context, lookInThread<Result>(std::move(look), deadline, std::move(late)), std::move(then));
}

// Every path resolved by `resolve` on a thread of its own, so that one on a share that stopped
// answering holds up no other; one that has not answered within `deadline` stays as written.
inline QCoro::Task<QHash<QString, QString>> resolvedEachInTime(QStringList paths,
                                                               std::function<QString(const QString&)> resolve,
                                                               std::chrono::milliseconds deadline) {
    QList<QFuture<QString>> looks;
    for (const QString& path : paths)
        looks.append(lookInThread<QString>([path, resolve] { return resolve(path); }, deadline, QDir::cleanPath(path)));
    QHash<QString, QString> resolved;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        QFuture<QString>& look = looks[i];
        resolved.insert(paths[i], co_await look);
    }
    co_return resolved;
}

} // namespace larkhold
