/*
 * Keeps user preferences in a QSettings store, either the per-user native one or an INI file at a
 * given path, layered over an in-memory map of registered defaults. Reads look in the store first,
 * then in the registered map, then take the caller's fallback. The typed getters go through
 * converted, which refuses values that cannot become the asked type, so a malformed stored value
 * falls back to the registered one. Each write and removal is synced to disk at once and emits
 * changed with its key. Dates are stored as seconds since a reference point.
 */
#include "Defaults.h"

#include "SettingsKeys.h"

#include <QDateTime>

namespace larkhold {

namespace {

// Text from the preferences file: what QSettings writes for a flag, plus the usual hand-written forms.
// QVariant would turn any other text into true, so that a typo such as "flase" switched a setting on.
std::optional<QVariant> flagFromText(const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t == u"true" || t == u"yes" || t == u"1")
        return QVariant(true);
    if (t == u"false" || t == u"no" || t == u"0")
        return QVariant(false);
    return std::nullopt;
}

// Null or invalid values give nullopt and a value already of the asked type is returned as it is.
// Text asked for as bool goes through flagFromText instead of QVariant's own rule, so "flase"
// gives nullopt rather than true.
std::optional<QVariant> convertedTo(QVariant v, QMetaType type) {
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    if (v.metaType() == type)
        return v;
    if (type == QMetaType::fromType<bool>() &&
        (v.metaType() == QMetaType::fromType<QString>() || v.metaType() == QMetaType::fromType<QByteArray>()))
        return flagFromText(v.toString());
    if (!v.canConvert(type) || !v.convert(type))
        return std::nullopt;
    return v;
}

} // namespace

// The settings object is a child, so that it goes along when the defaults move to another thread.
Defaults::Defaults(QObject* parent)
    : QObject(parent),
      settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Larkhold"),
                                            QStringLiteral("Larkhold"), this)) {}

// Settings are read from and written to the INI file at path instead of the user's native store.
Defaults::Defaults(const QString& path, QObject* parent)
    : QObject(parent), settings_(std::make_unique<QSettings>(path, QSettings::IniFormat, this)) {}

Defaults::~Defaults() = default;

Defaults& Defaults::shared() {
    // Built on the first call and uses the native per-user store.
    static Defaults instance;
    return instance;
}

void Defaults::registerDefaults(const QVariantMap& values) {
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        registered_.insert(it.key(), it.value());
    // Only keys the user has not set read differently now.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // Keys the store holds shadow registered values, so only the other keys report a change.
        if (!contains(it.key()))
            emit changed(it.key());
    }
}

QVariant Defaults::registeredValue(const QString& key) const {
    return registered_.value(key);
}

bool Defaults::contains(const QString& key) const {
    return settings_->contains(key);
}

QVariant Defaults::value(const QString& key, const QVariant& fallback) const {
    if (settings_->contains(key))
        return settings_->value(key);
    const auto it = registered_.constFind(key);
    if (it != registered_.cend())
        return *it;
    return fallback;
}

void Defaults::setValue(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
    // Written at once: the process may end through a lock-and-quit path that never returns to
    // the event loop.
    settings_->sync();
    emit changed(key);
}

void Defaults::remove(const QString& key) {
    settings_->remove(key);
    settings_->sync();
    emit changed(key);
}

// A stored value that will not convert falls through to the registered default. For example, a
// stored "abc" with a registered 5 gives 5 for qint64. With no usable value it gives nullopt, and
// the typed getters then return their fallback.
std::optional<QVariant> Defaults::converted(const QString& key, QMetaType type) const {
    if (settings_->contains(key)) {
        if (auto v = convertedTo(settings_->value(key), type))
            return v;
    }
    const auto it = registered_.constFind(key);
    if (it != registered_.cend())
        return convertedTo(*it, type);
    return std::nullopt;
}

bool Defaults::boolValue(const QString& key, bool fallback) const {
    const auto v = converted(key, QMetaType::fromType<bool>());
    return v ? v->toBool() : fallback;
}

qint64 Defaults::intValue(const QString& key, qint64 fallback) const {
    const auto v = converted(key, QMetaType::fromType<qint64>());
    return v ? v->toLongLong() : fallback;
}

double Defaults::doubleValue(const QString& key, double fallback) const {
    const auto v = converted(key, QMetaType::fromType<double>());
    return v ? v->toDouble() : fallback;
}

QString Defaults::stringValue(const QString& key, const QString& fallback) const {
    const auto v = converted(key, QMetaType::fromType<QString>());
    return v ? v->toString() : fallback;
}

QByteArray Defaults::dataValue(const QString& key, const QByteArray& fallback) const {
    const auto v = converted(key, QMetaType::fromType<QByteArray>());
    return v ? v->toByteArray() : fallback;
}

// Registered defaults are not consulted here. A stored QDateTime is used directly; any other
// stored value must convert to a number of seconds.
std::optional<Date> Defaults::dateValue(const QString& key) const {
    if (settings_->contains(key)) {
        const QVariant stored = settings_->value(key);
        if (stored.metaType() == QMetaType::fromType<QDateTime>())
            return Date::fromDateTime(stored.toDateTime());
        if (auto v = convertedTo(stored, QMetaType::fromType<double>()))
            return Date::fromReferenceSeconds(v->toDouble());
    }
    return std::nullopt;
}

void Defaults::setDate(const QString& key, Date date) {
    // Stored as a plain number, which dateValue reads back through its double branch.
    setValue(key, date.secondsSinceReference);
}

bool Defaults::boolValue(const SettingKey& key) const {
    // These overloads take the key's own default value as their fallback.
    return boolValue(key.name, key.defaultValue.toBool());
}

qint64 Defaults::intValue(const SettingKey& key) const {
    return intValue(key.name, key.defaultValue.toLongLong());
}

QString Defaults::stringValue(const SettingKey& key) const {
    return stringValue(key.name, key.defaultValue.toString());
}

void Defaults::setValue(const SettingKey& key, const QVariant& value) {
    setValue(key.name, value);
}

bool Defaults::sync() {
    settings_->sync();
    // Flushes the store, then reports whether it shows no access or format error.
    return settings_->status() == QSettings::NoError;
}

} // namespace larkhold
