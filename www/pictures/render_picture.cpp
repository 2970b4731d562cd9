// Build-time tool: renders one of the page's SVG drawings into the PNG or JPEG
// picture that the page and the window load.
//
//   render_picture IN.svg OUT.png|OUT.jpg WIDTH HEIGHT
//
// JPEG has no transparency, so those pictures are drawn on white.

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: render_picture IN.svg OUT.png|OUT.jpg WIDTH HEIGHT\n");
    return 2;
  }
  // No display is needed: the drawings hold shapes only.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString in = QString::fromLocal8Bit(argv[1]);
  const QString out = QString::fromLocal8Bit(argv[2]);
  const QSize size(QString(argv[3]).toInt(), QString(argv[4]).toInt());

  QImageReader reader(in, "svg");
  reader.setScaledSize(size);
  const QImage drawing = reader.read();
  if (drawing.isNull()) {
    std::fprintf(stderr, "render_picture: %s: %s\n", argv[1], qPrintable(reader.errorString()));
    return 1;
  }
  const bool jpeg = out.endsWith(".jpg");
  QImage picture(size, jpeg ? QImage::Format_RGB32 : QImage::Format_ARGB32);
  picture.fill(jpeg ? Qt::white : Qt::transparent);
  QPainter painter(&picture);
  painter.drawImage(0, 0, drawing);
  painter.end();
  if (!picture.save(out, jpeg ? "JPG" : "PNG", jpeg ? 90 : -1)) {
    std::fprintf(stderr, "render_picture: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
