#include "ImportAhead.h"

#include "PhotoImportClient.h"
#include "PocketImport.h"

#include <QFileInfo>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace larkhold {

struct ImportAhead::State {
    // Read by every lane at once: only through const access, which never detaches.
    QStringList paths;
    bool optimizePhotos = false;
    int lanes = 1;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    // The next file a lane takes up, and the next one next() hands out.
    int claimed = 0;
    int taken = 0;
    struct Outcome {
        std::optional<PocketItem> item;
        std::exception_ptr failure;
    };
    std::map<int, Outcome> done;
    std::vector<std::unique_ptr<ImportDecoders>> decoders;

    void run(int lane) {
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopped || claimed >= paths.size() || claimed < taken + lanes; });
            if (stopped || claimed >= paths.size())
                return;
            const int index = claimed++;
            lock.unlock();
            Outcome outcome;
            try {
                outcome.item = PocketImport::item(paths.at(index), optimizePhotos, *decoders[std::size_t(lane)]);
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            lock.lock();
            done.emplace(index, std::move(outcome));
            changed.notify_all();
        }
    }
};

int ImportAhead::lanesFor(unsigned processors) {
    // One processor is left to the rest of the desktop; beyond three lanes the decoders' memory
    // grows faster than the import does.
    return int(std::clamp<unsigned>(processors > 1 ? processors - 1 : 1, 1, 3));
}

ImportAhead::ImportAhead(QStringList paths, bool optimizePhotos) : state_(std::make_shared<State>()) {
    state_->paths = std::move(paths);
    state_->optimizePhotos = optimizePhotos;
    state_->lanes =
        std::min(lanesFor(std::thread::hardware_concurrency()), int(std::max<qsizetype>(state_->paths.size(), 1)));
    for (int lane = 0; lane < state_->lanes; ++lane)
        state_->decoders.push_back(std::make_unique<ImportDecoders>());
    // Each lane owns the state with this object: a file on a share that stopped answering holds
    // only its lane, which is never waited for.
    for (int lane = 0; lane < state_->lanes; ++lane)
        std::thread([state = state_, lane] { state->run(lane); }).detach();
}

ImportAhead::~ImportAhead() {
    stop();
}

void ImportAhead::stop() {
    const std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    for (const auto& decoders : state_->decoders)
        decoders->stop();
    state_->changed.notify_all();
}

PocketItem ImportAhead::next() {
    std::unique_lock lock(state_->mutex);
    const int index = state_->taken;
    if (index >= state_->paths.size())
        throw std::out_of_range("no more files");
    state_->changed.wait(lock, [&] { return state_->stopped || state_->done.count(index) > 0; });
    const auto found = state_->done.find(index);
    // After a stop nothing more is handed out, not even a file read before it: the stop may be a lock's.
    if (state_->stopped || found == state_->done.end()) {
        if (found != state_->done.end())
            state_->done.erase(found);
        ++state_->taken;
        throw PocketImport::Failure::unreadable(QFileInfo(state_->paths.at(index)).fileName());
    }
    State::Outcome outcome = std::move(found->second);
    state_->done.erase(found);
    ++state_->taken;
    state_->changed.notify_all();
    lock.unlock();
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    return std::move(*outcome.item);
}

} // namespace larkhold
