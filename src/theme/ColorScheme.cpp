/*
 * Keeps the application's light or dark scheme in step with the desktop and reports each switch
 * through changed(). followDesktop() captures the desktop palette once, installs a watcher for
 * application palette changes and starts watchPortal(). The portal's Read reply and its
 * SettingChanged announcements both pass through preferenceFromVariant() into setPreference().
 * update() then either installs one of the two built palettes or, when the portal gave no
 * preference, puts the captured desktop palette back; apply() and stopFollowing() set or clear the
 * scheme by hand. ownPaletteSet_ tells palettes the application installed apart from the
 * desktop's, and dark_ holds the last scheme reported, so setDark() signals only real switches.
 */
#include "ColorScheme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QWidget>

namespace larkhold {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// A window lightness below 128 counts as dark. The two palettes built below fall on either side of
// it: the dark window's lightness is about 44 and the light window's about 237.
bool paletteIsDark(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::Window).lightness() < 128;
}

QPalette buildPalette(bool dark) {
    QPalette p;
    const QColor accent = QColor::fromRgbF(0.29f, 0.44f, 0.98f);
    if (dark) {
        const QColor window(0x2b, 0x2b, 0x2d);
        const QColor base(0x1e, 0x1e, 0x20);
        const QColor text(0xf2, 0xf2, 0xf4);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x29));
        p.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3d));
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3d));
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::BrightText, Qt::white);
        p.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4e));
        p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x44));
        p.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x33));
        p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
        p.setColor(QPalette::Shadow, QColor(0x0a, 0x0a, 0x0a));
        p.setColor(QPalette::Link, accent.lighter(130));
        p.setColor(QPalette::LinkVisited, accent.lighter(110));
        // Only the three text roles get a dimmed disabled colour. Every other role keeps the
        // colour set above, which applies to all colour groups.
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(QPalette::Disabled, role, QColor(0x70, 0x70, 0x74));
    } else {
        const QColor window(0xec, 0xec, 0xee);
        const QColor base(0xff, 0xff, 0xff);
        const QColor text(0x1d, 0x1d, 0x1f);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf7));
        p.setColor(QPalette::ToolTipBase, QColor(0xfb, 0xfb, 0xfb));
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x8e));
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, QColor(0xf6, 0xf6, 0xf7));
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::BrightText, Qt::white);
        p.setColor(QPalette::Light, Qt::white);
        p.setColor(QPalette::Midlight, QColor(0xf0, 0xf0, 0xf2));
        p.setColor(QPalette::Mid, QColor(0xc8, 0xc8, 0xcc));
        p.setColor(QPalette::Dark, QColor(0xa0, 0xa0, 0xa4));
        p.setColor(QPalette::Shadow, QColor(0x50, 0x50, 0x50));
        p.setColor(QPalette::Link, accent);
        p.setColor(QPalette::LinkVisited, accent.darker(120));
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(QPalette::Disabled, role, QColor(0xa8, 0xa8, 0xac));
    }
    // Highlight and its text are the same in both schemes.
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

// Sees the desktop's palette change while the application has none of its own.
class PaletteWatcher : public QObject {
public:
    explicit PaletteWatcher(std::function<void()> onChange, QObject* parent)
        : QObject(parent), onChange_(std::move(onChange)) {}

protected:
    // Returning false lets the palette change reach other filters and the application as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
            onChange_();
        return false;
    }

private:
    std::function<void()> onChange_;
};

} // namespace

ColorScheme& ColorScheme::instance() {
    static ColorScheme* scheme = new ColorScheme; // lives for the process; signals outlast windows
    return *scheme;
}

bool ColorScheme::isDark() {
    ColorScheme& self = instance();
    // While following, or once the application has installed a palette of its own, the application
    // palette no longer shows the desktop's scheme, so the stored answer is used. Otherwise the
    // live palette is read, and the answer is false when there is no application object.
    if (self.following_ || self.ownPaletteSet_)
        return self.dark_;
    return qApp ? paletteIsDark(QGuiApplication::palette()) : false;
}

bool ColorScheme::isDark(const QWidget* widget) {
    return widget ? paletteIsDark(widget->palette()) : isDark();
}

QPalette ColorScheme::palette(bool dark) {
    // Each palette is built once, on first use, and copied out afterwards.
    static const QPalette light = buildPalette(false);
    static const QPalette darkPalette = buildPalette(true);
    return dark ? darkPalette : light;
}

void ColorScheme::apply(QApplication& app, bool dark) {
    ColorScheme& self = instance();
    // Only the first call of apply() or followDesktop() captures the desktop palette, before any
    // palette of ours replaces it. stopFollowing() and update() can then put it back.
    if (!self.capturedDesktop_) {
        self.desktopPalette_ = app.palette();
        self.capturedDesktop_ = true;
    }
    self.app_ = &app;
    self.ownPaletteSet_ = true;
    QApplication::setPalette(palette(dark));
    self.setDark(dark);
}

void ColorScheme::followDesktop(QApplication& app) {
    ColorScheme& self = instance();
    self.app_ = &app;
    if (!self.capturedDesktop_) {
        self.desktopPalette_ = app.palette();
        self.capturedDesktop_ = true;
    }
    self.following_ = true;
    // The watcher and the portal hookup are made once, however often followDesktop() is called.
    // update() below still runs on every call.
    if (!self.connected_) {
        self.connected_ = true;
        app.installEventFilter(new PaletteWatcher(
            [&self] {
                // Our own setPalette() calls raise the same event. While ownPaletteSet_ is true
                // the change is ours, and it must not be taken for the desktop's palette.
                if (!self.ownPaletteSet_ && self.app_) {
                    self.desktopPalette_ = self.app_->palette();
                    if (self.following_)
                        self.update();
                }
            },
            &self));
        if (!self.watchingPortal_)
            watchPortal(QDBusConnection::sessionBus());
    }
    self.update();
}

void ColorScheme::watchPortal(QDBusConnection bus) {
    ColorScheme& self = instance();
    // exchange() lets only the first caller, on any thread, go on to connect.
    if (self.watchingPortal_.exchange(true) || !bus.isConnected())
        return;
    // Listening first, so that no change falls between the value read and the first announcement heard.
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), &self,
                SLOT(onPortalSettingChanged(QDBusMessage)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
    // Read asks for the color-scheme key of the appearance namespace. Its reply is awaited for up
    // to 3000 ms and handed to onPortalRead().
    read << kAppearance << kColorScheme;
    // Answered on the scheme's own thread, whichever thread asks.
    bus.callWithCallback(read, &self, SLOT(onPortalRead(QDBusMessage)), 3000);
}

void ColorScheme::onPortalRead(const QDBusMessage& reply) {
    // A reply with no arguments leaves the current preference untouched.
    if (!reply.arguments().isEmpty())
        setPreference(preferenceFromVariant(reply.arguments().first()));
}

void ColorScheme::stopFollowing(QApplication& app) {
    ColorScheme& self = instance();
    self.following_ = false;
    // The desktop palette is restored only if one was captured and ours is installed. The scheme
    // is then read from whatever palette the application holds.
    if (self.ownPaletteSet_ && self.capturedDesktop_) {
        self.ownPaletteSet_ = false;
        QApplication::setPalette(self.desktopPalette_);
    }
    self.app_ = &app;
    self.setDark(paletteIsDark(app.palette()));
}

bool ColorScheme::darkFor(Preference portal, const QPalette& desktopPalette) {
    switch (portal) {
    case Preference::dark:
        return true;
    case Preference::light:
        return false;
    case Preference::none:
        break;
    }
    return paletteIsDark(desktopPalette);
}

ColorScheme::Preference ColorScheme::preferenceFromVariant(const QVariant& value) {
    QVariant v = value;
    // At most three levels of D-Bus variant wrapping are removed. For example, a variant holding a
    // variant holding uint 1 unwraps twice to uint 1 and gives dark.
    for (int depth = 0; depth < 3 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint raw = v.toUInt(&ok);
    // Only a uint or an int is accepted. A string such as "1" converts, but the type check rejects
    // it and the result is none.
    if (!ok || (v.metaType() != QMetaType::fromType<uint>() && v.metaType() != QMetaType::fromType<int>()))
        return Preference::none;
    if (raw == 1)
        return Preference::dark;
    if (raw == 2)
        return Preference::light;
    return Preference::none;
}

void ColorScheme::onPortalSettingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // SettingChanged carries a namespace, a key and a value. Announcements for any other setting
    // are ignored.
    if (arguments.size() == 3 && arguments.at(0).toString() == kAppearance && arguments.at(1).toString() == kColorScheme)
        setPreference(preferenceFromVariant(arguments.at(2)));
}

void ColorScheme::setPreference(Preference preference) {
    // The preference is kept even while not following, so a later followDesktop() starts from the
    // latest portal answer.
    preference_ = preference;
    if (following_)
        update();
}

void ColorScheme::update() {
    // Nothing changes until followDesktop(), apply() or stopFollowing() has recorded the
    // application.
    if (!app_)
        return;
    if (preference_ == Preference::none) {
        // No portal answer: the desktop's own palette stays in force and tells light from dark.
        if (ownPaletteSet_) {
            ownPaletteSet_ = false;
            QApplication::setPalette(desktopPalette_);
        }
        setDark(paletteIsDark(desktopPalette_));
        return;
    }
    // preference_ is dark or light here, so darkFor() never falls back to the palette. The built
    // palette replaces the desktop's, and ownPaletteSet_ marks it as ours for the watcher.
    const bool dark = darkFor(preference_, desktopPalette_);
    ownPaletteSet_ = true;
    QApplication::setPalette(palette(dark));
    setDark(dark);
}

void ColorScheme::setDark(bool dark) {
    // Equal values emit nothing, so repeated updates that give the same answer send no signal.
    if (dark_ == dark)
        return;
    dark_ = dark;
    emit changed(dark);
}

} // namespace larkhold
