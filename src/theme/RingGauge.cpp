/*
 * Draws a fixed-size ring gauge: a full track circle, then an arc for a fraction that starts at 12
 * o'clock and runs clockwise, clamped by Capacity::ringArcFraction. setFraction starts a Tween
 * between clamped values, and each step writes shown_ and repaints. paintEvent reads shown_ only
 * while that tween runs and fraction_ otherwise. A sealed gauge draws the track alone. An optional
 * centre widget is reparented to the gauge and kept centred on every resize and diameter change.
 */
#include "RingGauge.h"

#include "Capacity.h"

#include <QPainter>
#include <QPen>
#include <QStyle>
#include <cmath>

namespace larkhold {

// Defaults are fraction 0, diameter 40 and stroke 4, with invalid colours so that painting falls
// back to theme colours.
RingGauge::RingGauge(QWidget* parent) : RingGauge(0, 40, 4, QColor(), QColor(), false, parent) {}

RingGauge::RingGauge(double fraction, qreal size, qreal thickness, QColor color, QColor track, bool sealed,
                     QWidget* parent)
    : QWidget(parent), fraction_(fraction), shown_(fraction), size_(size), thickness_(thickness),
      color_(std::move(color)), track_(std::move(track)), sealed_(sealed),
      animation_(this, Theme::kFractionAnimationMs, Tween::Curve::easeOut, [this](qreal value) {
          // Each eased step stores the value the arc should show and schedules a repaint.
          shown_ = value;
          update();
      }) {
    // A fixed policy keeps layouts at sizeHint, so the ring never stretches.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void RingGauge::setFraction(double fraction) {
    // NaN never compares equal, so the explicit check turns a NaN-to-NaN call into a no-op instead
    // of a restart.
    if (fraction == fraction_ || (std::isnan(fraction) && std::isnan(fraction_)))
        return;
    fraction_ = fraction;
    // Stopped before shown_ is read, so the new tween starts from wherever the old one had reached
    // and the old one cannot write over shown_ afterwards.
    animation_.stop();
    // The arc only ever shows a clamped value, so animate between clamped values (NaN included).
    const double from = Capacity::ringArcFraction(shown_);
    const double to = Capacity::ringArcFraction(fraction);
    // Between two fractions the arc shows alike (both under its least arc) there is nothing to move.
    if (!isVisible() || from == to) {
        // A hidden gauge jumps straight to the value, and it repaints only when the drawn arc
        // would change.
        shown_ = fraction;
        if (from != to)
            update();
        return;
    }
    animation_.run(from, to);
}

bool RingGauge::isAnimating() const {
    return animation_.isRunning();
}

void RingGauge::setDiameter(qreal size) {
    size_ = size;
    updateGeometry();
    placeCenter();
    update();
}

void RingGauge::setThickness(qreal thickness) {
    thickness_ = thickness;
    updateGeometry();
    update();
}

void RingGauge::setColor(const QColor& color) {
    color_ = color;
    update();
}

void RingGauge::setTrack(const QColor& track) {
    track_ = track;
    update();
}

void RingGauge::setSealed(bool sealed) {
    sealed_ = sealed;
    update();
}

void RingGauge::setCenterWidget(QWidget* widget) {
    if (center_)
        center_->deleteLater();
    center_ = widget;
    if (widget) {
        widget->setParent(this);
        widget->show();
    }
    placeCenter();
}

QSize RingGauge::sizeHint() const {
    // The stroke is centred on the circle, so half of it lies outside the square of `size`.
    const int side = int(std::ceil(size_ + thickness_));
    // With the defaults this is ceil(40 + 4) = 44, a 44×44 square.
    return {side, side};
}

void RingGauge::resizeEvent(QResizeEvent*) {
    placeCenter();
}

void RingGauge::placeCenter() {
    if (!center_)
        return;
    // Bounded so that a large centre widget never spills past the gauge.
    const QSize hint = center_->sizeHint().boundedTo(size());
    center_->setGeometry(QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, hint, rect()));
}

void RingGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const QRectF circle(c.x() - size_ / 2, c.y() - size_ / 2, size_, size_);
    // An unset track colour takes the palette's quaternary fill.
    const QColor track = track_.isValid() ? track_ : Theme::quaternaryFill(palette());
    QPen pen(track, thickness_, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(pen);
    painter.drawEllipse(circle);
    if (sealed_)
        return;
    // A finished or stopped tween leaves shown_ at a clamped value, so fraction_ is read outside
    // animation.
    const double arc = Capacity::ringArcFraction(isAnimating() ? shown_ : fraction_);
    // An unset colour takes the first stop of the accent gradient.
    pen.setColor(color_.isValid() ? color_ : Theme::stops(GradientKind::accent).first().second);
    painter.setPen(pen);
    // A full arc is drawn as the whole ellipse. Below that, an arc of 0.25 gives a span of
    // -qRound(1440) = -1440 sixteenths, a quarter turn clockwise from the top.
    if (arc >= 1.0) {
        painter.drawEllipse(circle);
        return;
    }
    // From 12 o'clock, clockwise (Qt angles are counter-clockwise, in 1/16 degree).
    painter.drawArc(circle, 90 * 16, -qRound(arc * 360.0 * 16));
}

} // namespace larkhold
