/*
 * An in-memory secret-service backend for tests, shared by every FakeSecretStore made from it
 * through nextStart(), so saved items outlive one store as they would across program starts. Each
 * backend call is recorded in `calls` and, while hang() is in force, blocks in begin() until
 * answer() or the last sharing store's end releases it. The service can also be made unavailable,
 * where reads find nothing and writes do nothing, or made to fail saves.
 */
#include "FakeSecretStore.h"

#include <condition_variable>
#include <mutex>

namespace larkhold {

class FakeSecretStore::Memory final : public SecretStore::Backend {
public:
    std::optional<SecureBytes> readSecret(const QString& account) override {
        // The lock begin() returns is held for the whole call, so items change under the same
        // mutex the test-side accessors take.
        std::unique_lock lock = begin(Operation::read, account);
        if (!available)
            return std::nullopt;
        const auto it = items.find(account);
        if (it == items.end())
            return std::nullopt;
        return it->second;
    }

    void storeSecret(const QString& account, ByteView secret) override {
        std::unique_lock lock = begin(Operation::save, account);
        if (!available)
            return;
        // A failed save removes any earlier item, as Backend requires: none on failure, never a
        // stale one.
        if (failSaves) {
            items.erase(account);
            return;
        }
        items[account] = toSecure(secret);
    }

    void removeSecret(const QString& account) override {
        std::unique_lock lock = begin(Operation::remove, account);
        if (available)
            items.erase(account);
    }

    // Records the call and, while hanging, waits for the answer.
    std::unique_lock<std::mutex> begin(Operation operation, const QString& account) {
        std::unique_lock lock(mutex);
        calls.append({operation, account});
        ++waiting;
        // While hanging, the call waits here; `waiting` counts such calls for waitingCalls().
        answered.wait(lock, [this] { return !hanging; });
        --waiting;
        return lock;
    }

    mutable std::mutex mutex;
    std::condition_variable answered;
    std::map<QString, SecureBytes> items;
    QList<Call> calls;
    bool available = true;
    bool failSaves = false;
    bool hanging = false;
    int waiting = 0;
    int stores = 0;
};

FakeSecretStore::FakeSecretStore() : FakeSecretStore(std::make_shared<Memory>()) {}

// Calls start on the store's thread when the shared memory already hangs, so the caller is not the
// one blocked.
FakeSecretStore::FakeSecretStore(std::shared_ptr<Memory> memory) : SecretStore(memory), memory_(std::move(memory)) {
    const std::lock_guard lock(memory_->mutex);
    ++memory_->stores;
    setCallsInline(!memory_->hanging);
}

FakeSecretStore::~FakeSecretStore() {
    bool last = false;
    {
        const std::lock_guard lock(memory_->mutex);
        // Only the last store sharing this memory releases hanging calls, since another may still
        // expect them to wait.
        last = --memory_->stores == 0;
    }
    if (last)
        answer();
}

std::unique_ptr<FakeSecretStore> FakeSecretStore::nextStart() const {
    return std::unique_ptr<FakeSecretStore>(new FakeSecretStore(memory_));
}

void FakeSecretStore::setServiceAvailable(bool available) {
    const std::lock_guard lock(memory_->mutex);
    memory_->available = available;
}

void FakeSecretStore::setFailSaves(bool fail) {
    const std::lock_guard lock(memory_->mutex);
    memory_->failSaves = fail;
}

void FakeSecretStore::hang() {
    const std::lock_guard lock(memory_->mutex);
    memory_->hanging = true;
    // Later calls of this store go to its thread, so a caller is never held by the hang itself.
    setCallsInline(false);
}

void FakeSecretStore::answer() {
    const std::lock_guard lock(memory_->mutex);
    memory_->hanging = false;
    memory_->answered.notify_all();
    // With nothing hanging, calls run on the caller's thread again.
    setCallsInline(true);
}

int FakeSecretStore::waitingCalls() const {
    const std::lock_guard lock(memory_->mutex);
    return memory_->waiting;
}

std::optional<SecureBytes> FakeSecretStore::storedSecret(const QUuid& vaultId) const {
    const std::lock_guard lock(memory_->mutex);
    const auto it = memory_->items.find(accountName(vaultId));
    if (it == memory_->items.end())
        return std::nullopt;
    return it->second;
}

std::optional<QString> FakeSecretStore::saved(const QUuid& vaultId) const {
    return decodedPassword(storedSecret(vaultId));
}

void FakeSecretStore::plantSecret(const QUuid& vaultId, ByteView bytes) {
    const std::lock_guard lock(memory_->mutex);
    memory_->items[accountName(vaultId)] = toSecure(bytes);
}

int FakeSecretStore::itemCount() const {
    const std::lock_guard lock(memory_->mutex);
    return static_cast<int>(memory_->items.size());
}

QList<FakeSecretStore::Call> FakeSecretStore::calls() const {
    const std::lock_guard lock(memory_->mutex);
    return memory_->calls;
}

void FakeSecretStore::clearCalls() {
    const std::lock_guard lock(memory_->mutex);
    memory_->calls.clear();
}

} // namespace larkhold
