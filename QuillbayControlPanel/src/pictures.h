// Pictures of the program's resources as Qt images.
#pragma once

#include <QImage>

namespace quillbay {

/// Bitmap `number` of the program; a null image when it is missing.
QImage programBitmap(int number);

} // namespace quillbay
