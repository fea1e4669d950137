// Draws the icon and the About picture; both come out of the same routine at two sizes.
#include "shell/pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace kelvane::shell {
namespace {

// The motif on a square of side s: three small hosts on the left joined to one box (the router), and a
// magnifying glass over the box, on a light background.
QImage drawMotif(int s) {
  QImage image(s, s, QImage::Format_RGB32);
  image.fill(QColor(0xd4, 0xd0, 0xc8));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, s > 40);
  const qreal u = s / 32.0;  // one unit of the 32-pixel design
  auto r = [u](qreal x, qreal y, qreal w, qreal h) { return QRectF(x * u, y * u, w * u, h * u); };

  // Lines from the hosts to the router.
  p.setPen(QPen(QColor(0x40, 0x40, 0x40), qMax<qreal>(1.0, u)));
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(6 * u, (6 + 9 * i) * u), QPointF(16 * u, 17 * u));
  // The hosts.
  p.setPen(QPen(Qt::black, qMax<qreal>(1.0, u * 0.6)));
  p.setBrush(QColor(0x00, 0x80, 0x00));
  for (int i = 0; i < 3; ++i) p.drawRect(r(2, 3 + 9 * i, 7, 6));
  // The router.
  p.setBrush(QColor(0x00, 0x00, 0x80));
  p.drawRect(r(13, 13, 10, 8));
  p.setBrush(QColor(0xff, 0xff, 0x00));
  p.drawRect(r(15, 16, 2, 2));
  p.drawRect(r(19, 16, 2, 2));
  // The magnifying glass.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0x80, 0x00, 0x00), 2.5 * u, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(25 * u, 25 * u), QPointF(30 * u, 30 * u));
  p.setPen(QPen(QColor(0xff, 0x00, 0x00), 1.6 * u));
  p.drawEllipse(r(11, 11, 15, 15));
  p.end();
  return image;
}

}  // namespace

QImage programIconImage() {
  // The 16 colours of the classic desktop palette.
  static const QRgb kPalette16[16] = {
      0xff000000, 0xff800000, 0xff008000, 0xff808000, 0xff000080, 0xff800080, 0xff008080, 0xffc0c0c0,
      0xff808080, 0xffff0000, 0xff00ff00, 0xffffff00, 0xff0000ff, 0xffff00ff, 0xff00ffff, 0xffffffff};
  QList<QRgb> palette(std::begin(kPalette16), std::end(kPalette16));
  return drawMotif(32).convertToFormat(QImage::Format_Indexed8, palette, Qt::ThresholdDither);
}

QIcon programIcon() { return QIcon(QPixmap::fromImage(programIconImage())); }

QImage aboutPicture() {
  QImage image = drawMotif(100).convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
  image.setColorCount(256);  // a full 256-colour palette; the unused entries stay black
  return image;
}

}  // namespace kelvane::shell
