/*
 * Turns a picture into a cached, 400-pixel-wide copy and hands back a path in every case, never an
 * error. A cache hit returns before anything is decoded; a miss decodes, scales, saves under a
 * private name and renames. Failures on the way are at most logged. No lock is held, so concurrent
 * callers may do the same work twice.
 */
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <atomic>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "platform/platform.h"

namespace quorlin {
namespace platform {
namespace {

constexpr int kThumbnailWidth = 400;

// Tries three readers in turn and returns a null image only when all fail; the last decodes from
// bytes in memory.
QImage decode(const QString& path) {
  const QString absolute = QFileInfo(path).absoluteFilePath();
  QImageReader reader(path);
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if (!image.isNull()) return image;
  qDebug() << absolute << reader.errorString() << ";;" << reader.error();
  image = QImage(absolute);
  if (!image.isNull()) return image;
  qDebug().noquote() << "loading image from blob " + absolute;
  QFile file(absolute);
  if (file.open(QIODevice::ReadOnly)) image = QImage::fromData(file.readAll());
  return image;
}

// A name in the cache folder that no other writer uses at the same time.
QString private_name(const QString& cache_path) {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one, as in
  // "52310_cat.jpg.part-812-0".
  return cache_path + QString(".part-%1-%2").arg(getpid()).arg(counter.fetch_add(1));
}

}  // namespace

std::string create_thumbnail(const std::string& path) {
  const QString source = QString::fromUtf8(path.c_str(), static_cast<int>(path.size()));
  if (!QFile::exists(source)) return path;

  const QFileInfo info(source);
  const QString folder = QString::fromUtf8(temp_folder().c_str()) + "zelk_thumbnails/";
  const QString cache_path = folder + QString::number(info.size()) + "_" + info.fileName();
  const std::string result = cache_path.toUtf8().toStdString();
  if (QFileInfo::exists(cache_path)) return result;

  QDir().mkpath(folder);
  const QImage image = decode(source);
  if (image.isNull()) return result;
  // Height follows the proportions: 1600x1200 becomes 400x300, and a narrower 200x100 is enlarged
  // to 400x200.
  const QImage scaled = image.scaledToWidth(kThumbnailWidth, Qt::SmoothTransformation);

  // Written under a private name and renamed into place, so no reader opens a half-written file.
  const QByteArray format = QFileInfo(cache_path).suffix().toLatin1();
  // The format must be passed explicitly because the private name's own suffix, such as
  // "part-812-0", names none.
  if (format.isEmpty()) return result;
  const QString part = private_name(cache_path);
  if (!scaled.save(part, format.constData())) {
    QFile::remove(part);
    qDebug() << "cannot write thumbnail" << cache_path;
    return result;
  }
  if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(cache_path).constData()) != 0) {
    QFile::remove(part);
    qDebug() << "cannot move thumbnail into place" << cache_path;
  }
  return result;
}

}  // namespace platform
}  // namespace quorlin
